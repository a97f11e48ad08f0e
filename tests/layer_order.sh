#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Each layer includes only the layers below it (the order CMakeLists.txt
# links them in); a front end includes no other front end.
#   layer_order.sh SOURCE_DIR
set -u
cd "$1" || exit 2
declare -A allowed=(
  [platform]=""
  [support]="platform"
  [transport]="platform support"
  [controller]="platform support transport"
  [network]="platform support transport controller"
  [fleet]="platform support transport controller network"
  [sim]="platform support"
  [cli]="platform support transport controller network fleet sim"
  [ui]="platform support transport controller network fleet sim"
  [bench]="platform support transport controller network fleet sim cli ui"
)
layers="platform support transport controller network fleet sim cli ui bench"
failed=0
for layer in $layers; do
  [ -d "$layer" ] || continue
  while IFS= read -r hit; do
    file=${hit%%:*}
    used=$(sed -E 's|.*#include "([a-z_]+)/.*|\1|' <<<"$hit")
    [ "$used" = "$layer" ] && continue
    case " ${allowed[$layer]} " in *" $used "*) continue ;; esac
    case " $layers " in *" $used "*) ;; *) continue ;; esac
    echo "$file includes $used/, above or beside $layer/: ${hit#*:}" >&2
    failed=1
  done < <(grep -rHE '^#include "[a-z_]+/' --include='*.cpp' --include='*.h' "$layer")
done
[ $failed = 0 ] && echo "every layer includes only the layers below it"
exit $failed
