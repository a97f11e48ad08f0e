// SPDX-License-Identifier: Apache-2.0
// Where the core's message boxes go: a modal box in the desktop
// application, stderr when headless, a recorder in tests.
#pragma once

#include <functional>
#include <string>

namespace platform {

using MessageBoxSink = std::function<void(const std::string& text)>;

// Shows text with one OK button; returns when the box is dismissed.
void ShowMessageBox(const std::string& text);
// Replaces the sink; an empty function restores the stderr sink.
void SetMessageBoxSink(MessageBoxSink sink);

}  // namespace platform
