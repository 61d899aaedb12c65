// The driver's settings as a user writes them in a .reg file: the key, the values the driver
// reads there, how to turn a size on, and what a given file sets that the driver never reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/vcam/run_options.h"

namespace vcam {

// "HKEY_LOCAL_MACHINE\SOFTWARE\Corvalen\Tavirel"
std::string SettingsKeyName();
// The per-size value names, "160x120" ..., in the driver's format order.
std::vector<std::string> SizeSettingNames();

// For a "does not offer" message: how a .reg file turns Kind WxH on, with an example command
// (Command is "vcam run" or "vcam serve"); empty when no setting offers that size.
std::string HowToOffer(CaptureKind Kind, int Width, int Height, const std::string& Command);
// "; to offer it, ..." for Capture, or nothing.
std::string OfferHint(const CaptureSpec& Capture, const std::string& Command);

// One line per key or value of RegText (.reg text that loaded) that the driver does not read
// or reads as nothing: a key other than the settings key, a value name that is no setting, a
// setting of the wrong type. Empty for a file of settings only.
std::vector<std::string> SettingsWarnings(std::string_view RegText);

}  // namespace vcam
