// SPDX-License-Identifier: Apache-2.0
#include "platform/message_box.h"

#include <cstdio>

namespace platform {

namespace {
// Sends message text to one replaceable sink, or to stderr while it is empty; the function-local
// static is constructed on first use.
MessageBoxSink& Sink() {
  static MessageBoxSink sink;
  return sink;
}
}  // namespace

void ShowMessageBox(const std::string& text) {
  if (Sink()) {
    Sink()(text);
    return;
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}

void SetMessageBoxSink(MessageBoxSink sink) { Sink() = std::move(sink); }

}  // namespace platform
