// The numeric option validators, on the parsers the script console shares.
#include "tools/vcam/option_validators.h"

#include "tools/vcam/text_parsing.h"

namespace vcam {

// Builds validators that check an option's text and also rewrite it in place as plain decimal, the
// form CLI11 then converts into the option's variable. An empty return accepts the text; any other
// string is the error message.
CLI::Validator DurationOption() {
    return CLI::Validator(
        [](std::string& Text) -> std::string {
            // A bare number is seconds here (the script console's are 100-ns units).
            const bool Bare = Text.find_first_not_of("0123456789.") == std::string::npos;
            const std::string WithUnit = Bare ? Text + "s" : Text;
            // "2.5" is parsed as "2.5s" and becomes "25000000".
            const auto Duration = ParseDuration(WithUnit);
            if (Duration && *Duration > 0) {
                Text = std::to_string(*Duration);
                return "";
            }
            if (Duration) return Quote(Text) + " must be above 0 s";
            // Parsing again with the limit raised tells a duration that is too long from text that
            // is no duration.
            if (ParseDuration(WithUnit, INT64_MAX))
                return Quote(Text) + " is longer than a day (at most 86400 s)";
            return Quote(Text) + " is not a duration (seconds, e.g. 5, 2.5 or 500ms)";
        },
        "SECONDS", "duration");
}

CLI::Validator WholeNumberOption(int64_t Lowest, int64_t Highest, const std::string& What) {
    // Captured by value, because the lambda runs during the parse, when the string behind What may
    // be gone.
    return CLI::Validator(
        [=](std::string& Text) -> std::string {
            const auto Value = ParseInteger(Text, Lowest, Highest);
            if (!Value) {
                return Quote(Text) + " is not a whole number of " + What + " from " +
                       std::to_string(Lowest) + " to " + std::to_string(Highest);
            }
            // "0x10" is passed on as "16".
            Text = std::to_string(*Value);
            return "";
        },
        "N", What);
}

}  // namespace vcam
