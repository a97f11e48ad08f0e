// SPDX-License-Identifier: Apache-2.0
// The rules that decide whether a firmware may reach a controller: version
// order, downgrades against what the controller reports and what the
// fleet memory saw, min_version, and the models a manifest may name.
#include "controller/firmware_policy.h"

#include <gtest/gtest.h>

namespace {

// Each case compares the numbers field by field as numbers, not text: 10 beats 9, and 010 equals
// 10. A prefix such as "FW-" does not count, and a shorter version sorts before the same one with
// a further field. The 20-digit fields exceed 64 bits, so a conversion to a machine integer could
// not tell them apart.
TEST(FirmwarePolicy, VersionsAreOrderedByTheirNumbers) {
  struct Case {
    const char *a, *b;
    // nullopt means that a side has no number to compare, which must stay distinct from 0, equal.
    std::optional<int> order;
  };
  const Case cases[] = {
      {"V2.10", "V2.9", 1},        {"V2.9", "V2.10", -1},
      {"V2.10", "V2.10", 0},       {"V2.10", "v2.010", 0},
      {"V2.1", "V2.1.1", -1},      {"FW-1.2.3", "V2.10", -1},
      {"V10.0", "V9.99", 1},       {"V2.10", "beta", std::nullopt},
      {"", "V1.00", std::nullopt}, {"V99999999999999999999.1", "V99999999999999999998.9", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
}

// An empty refusal means the install may go on. An unknown version passes as long as the manifest
// sets no min_version, and is refused once it sets one.
TEST(FirmwarePolicy, DowngradesAndMinVersionAreRefused) {
  FirmwareManifest m;
  m.version = "V1.00";
  struct Case {
    const char* name;
    std::string reported, remembered, minVersion;
    bool allow;
    std::string refusal;
    // Reported apart from the refusal: with allow set, V2.10 to V1.00 gives no refusal text but
    // still counts as a downgrade.
    bool downgrade;
  };
  const Case cases[] = {
      {"newer on the controller", "V2.10", "", "", false,
       "100001 runs V2.10; this file is V1.00: a downgrade; --allow-downgrade to install it", true},
      {"let through", "V2.10", "", "", true, "", true},
      {"older on the controller", "V0.9", "", "", false, "", false},
      {"fleet memory saw newer", "", "V1.20", "", false,
       "100001 has run V1.20 (fleet memory); this file is V1.00: a downgrade; --allow-downgrade to "
       "install it",
       true},
      {"unknown version", "", "", "", false, "", false},
      {"below min_version", "V0.5", "", "V0.8", false,
       "100001 runs V0.5; this file needs at least V0.8 (min_version)", false},
      {"min_version, version unknown", "", "", "V0.8", false,
       "100001's version is unknown; this file needs at least V0.8 (min_version)", false},
      {"min_version met", "V0.8", "", "V0.8", false, "", false},
  };
  for (const auto& c : cases) {
    m.minVersion = c.minVersion;
    bool downgrade = false;
    EXPECT_EQ(VersionRefusal("100001", m, c.reported, c.remembered, c.allow, downgrade), c.refusal)
        << c.name;
    EXPECT_EQ(downgrade, c.downgrade) << c.name;
  }
}

// A pattern in models is refused as soon as it could take in a boot loader: "B*" and "*" fail
// although neither spells out BOOT_. The bootLoaders list must be narrower than all boot loaders,
// so "BOOT_MX*" passes and "BOOT_*" does not.
TEST(FirmwarePolicy, ModelsMustNameApplications) {
  struct Case {
    std::vector<std::string> models, bootLoaders;
    bool ok;
  };
  const Case cases[] = {
      {{"VNT-C*"}, {}, true},
      {{"BOOT_*"}, {}, false},
      {{"*"}, {}, false},
      {{"B*"}, {}, false},
      {{"VNT-C*"}, {"BOOT_*"}, false},
      {{"VNT-C*"}, {"*"}, false},
      {{"VNT-C*"}, {"BOOT_MX*"}, true},
      {{"BOOT_MX V003"}, {}, false},
  };
  for (const auto& c : cases) {
    FirmwareManifest m;
    m.models = c.models;
    m.bootLoaders = c.bootLoaders;
    EXPECT_EQ(ManifestModelProblem(m).empty(), c.ok)
        << c.models[0] << " " << (c.bootLoaders.empty() ? "" : c.bootLoaders[0]);
  }
}

TEST(FirmwarePolicy, MalformedKeysAndSignaturesAreRefused) {
  MinisignKey key;
  std::string error;
  EXPECT_FALSE(ParseMinisignKey("untrusted comment: x\nnot base64!\n", key, error));
  EXPECT_FALSE(ParseMinisignKey("RWQ=\n", key, error));
  EXPECT_TRUE(
      ParseMinisignKey("untrusted comment: minisign public key 112519E65106BEE0\n"
                       "RWTgvgZR5hklEfz7hkPtXSYsEKh3AmO4wglWfMhpVJ/uMbjDN9s04CNp\n",
                       key, error))
      << error;
  EXPECT_EQ(key.id, "112519E65106BEE0");
  // Uses the key parsed just above, so the refusal comes from the malformed signature and not from
  // a missing key.
  const MinisignCheck c = VerifyMinisign("x", "untrusted comment: a\nRUQ=\n", {key});
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.reason, "the signature file is not in minisign's format");
}

}  // namespace
