// What a consumer's registration counted on the exchange, kept in its filter record.
#pragma once

#include "platform/nt_types.h"

// Set by RegisterConsumer, moved by SwitchChannel and cleared by ReleaseConsumer, all under the
// exchange lock. Release takes back exactly the rate and quality that registration counted, even
// when the filter's QualityLevel has been changed while its pin ran, and a filter that is not
// registered gives nothing back: no count is ever taken that was not given.
struct ExchangeRegistration {
    UCHAR Registered = 0;  // 1 while the filter holds a count on (FormatIndex, Channel)
    UCHAR FrameRate = 0;   // 1..30, the rate tally row + 1 it is counted in
    UCHAR Quality = 0;     // 0..3, the quality tally row it is counted in
    UCHAR Reserved = 0;
};
