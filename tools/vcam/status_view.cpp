// Rendering of the run's status: the live table, the plain lines and the text and JSON summaries.
#include "tools/vcam/status_view.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <nlohmann/json.hpp>

#include "image/format_table.h"
#include "tools/vcam/text_parsing.h"

namespace vcam {
namespace {

// Renders a RunStatus snapshot in four forms: a table and a plain line while the run goes on, and
// a text and a JSON summary when it has ended. StatusView::Update picks the table or the line and
// writes it to its stream; the other functions return strings, and the caller prints them.
// DescribeStatusWord decodes a feeder's packed status word for all the text forms and for the
// service's own view, while the JSON summary splits the same word into separate keys. The only
// state kept between calls is the number of rows StatusView has drawn.
constexpr uint32_t kSizeBits = kFeedStatusFormatMask;

std::string Fixed(double Value, int Decimals) {
    char Text[64];
    std::snprintf(Text, sizeof(Text), "%.*f", Decimals, Value);
    return Text;
}

// Width includes the gap to the next column. Text that fills it runs straight into the next cell,
// so a column has to be wider than its longest expected text.
std::string Pad(std::string Text, size_t Width) {
    if (Text.size() < Width) Text.append(Width - Text.size(), ' ');
    return Text;
}

// With 12.34 seconds elapsed, a duration of 60 and a limit of 100 frames, this gives "12.3 s of
// 60.0 s, until 100 frames each". A limit that isn't set adds nothing.
std::string Clock(const RunStatus& Status) {
    std::string Text = Fixed(Status.Elapsed, 1) + " s";
    if (Status.Duration) Text += " of " + Fixed(*Status.Duration, 1) + " s";
    if (Status.Frames) Text += ", until " + std::to_string(*Status.Frames) + " frames each";
    return Text + (Status.VirtualTime ? " (virtual time)" : "");
}

// Three decimals, as the text shows them; 0 for what is not a number.
double JsonNumber(double Value) {
    // JSON has no form for NaN or infinity, so they become 0 and the key stays a number. Otherwise
    // 29.97003 is scaled to 29970.03, rounded to 29970 and divided back to 29.97.
    return std::isfinite(Value) ? std::round(Value * 1000) / 1000 : 0;
}

// Where a consumer's frames went, and what became of the output: "'out.y4m'",
// "'out.y4m' (failed)", "- (cut short by the stop)".
std::string OutputText(const ConsumerStatus& C) {
    // A bare - is standard output and stays unquoted, which sets it apart from a file path. The
    // reason for a failure isn't included here; SummaryJson carries it.
    std::string Text = C.Path == "-" ? "-" : Quote(C.Path);
    if (!C.Failure.empty()) Text += " (failed)";
    if (C.CutShort) Text += " (cut short by the stop)";
    return Text;
}

}  // namespace

// Bit N of the word stands for row N of the format table, so the order is that of the table and
// not of size. The result is empty when no size bit is set, which DescribeStatusWord checks for
// first.
std::string WatchedSizeList(uint32_t Word) {
    std::string Text;
    for (ULONG Index = 0; Index < kFormatCount; ++Index) {
        if (!(Word & (1u << Index))) continue;
        const FrameSizeRow& Row = FormatSizeRow(Index);
        if (!Text.empty()) Text += ",";
        Text += FormatFrameSize(Row.Width, Row.Height);
    }
    return Text;
}

// A rate of 0 is left out, but a quality of 0 still shows as "q0" whenever a size is watched. Rate
// and attention don't depend on the sizes, so "idle attention" is a possible result.
std::string DescribeStatusWord(uint32_t Word) {
    std::string Text = (Word & kSizeBits) ? WatchedSizeList(Word) : "idle";
    if (StatusWordRate(Word)) Text += " @" + std::to_string(StatusWordRate(Word)) + "fps";
    if (Word & kSizeBits) Text += " q" + std::to_string(StatusWordQuality(Word));
    if (StatusWordAttention(Word)) Text += " attention";
    return Text;
}

bool LiveStatusWanted(bool Quiet, bool Forced) {
    // Tested first, so Quiet wins when both flags are set.
    if (Quiet) return false;
    if (Forced) return true;
    struct stat Out {};
    // If fstat fails, as it does when standard output is closed, it counts as no pipe and the
    // status is shown. Files and terminals aren't FIFOs either.
    const bool OutIsPipe = ::fstat(STDOUT_FILENO, &Out) == 0 && S_ISFIFO(Out.st_mode);
    return !(OutIsPipe && ::isatty(STDERR_FILENO) == 1);
}

// Gives 3 + slots + consumers lines, so 6 for two slots and one consumer. Update counts these
// entries as terminal rows, so none of them may contain a line break.
std::vector<std::string> StatusTable(const RunStatus& Status) {
    std::vector<std::string> Lines;
    Lines.push_back("vcam run: " + Clock(Status));
    Lines.push_back(Pad("slot", 6) + Pad("name", 18) + Pad("status", 40) + "pushed");
    for (const SlotStatus& Slot : Status.Slots) {
        // A negative slot number, which is also the initial value, means that there is no slot to
        // show.
        Lines.push_back(Pad(Slot.Slot < 0 ? "-" : std::to_string(Slot.Slot), 6) +
                        Pad(Slot.Name.empty() ? "-" : Printable(Slot.Name), 18) +
                        Pad(Slot.StatusWord ? DescribeStatusWord(*Slot.StatusWord) : "-", 40) +
                        std::to_string(Slot.Pushed));
    }
    Lines.push_back(Pad("#", 4) + Pad("format", 22) + Pad("ch", 4) + Pad("delivered", 11) +
                    Pad("dropped", 9) + "rate");
    for (size_t I = 0; I < Status.Consumers.size(); ++I) {
        const ConsumerStatus& C = Status.Consumers[I];
        // Consumers are numbered from 1, as in StatusLine and SummaryText, so a number means the
        // same consumer in all three.
        Lines.push_back(Pad(std::to_string(I + 1), 4) + Pad(C.Format, 22) +
                        Pad(std::to_string(C.Channel), 4) + Pad(std::to_string(C.Delivered), 11) +
                        Pad(std::to_string(C.Dropped), 9) + Fixed(C.Rate, 1) + " fps");
    }
    return Lines;
}

// Holds no line break, so each update takes one line of a log. Slot names and channels are left
// out here.
std::string StatusLine(const RunStatus& Status) {
    std::string Line = "t=" + Fixed(Status.Elapsed, 1) + "s";
    for (const SlotStatus& Slot : Status.Slots) {
        Line += " | slot " + (Slot.Slot < 0 ? std::string("-") : std::to_string(Slot.Slot)) +
                " pushed=" + std::to_string(Slot.Pushed) + " status=" +
                (Slot.StatusWord ? DescribeStatusWord(*Slot.StatusWord) : std::string("-"));
    }
    for (size_t I = 0; I < Status.Consumers.size(); ++I) {
        const ConsumerStatus& C = Status.Consumers[I];
        Line += " | #" + std::to_string(I + 1) + " " + C.Format +
                " delivered=" + std::to_string(C.Delivered) +
                " dropped=" + std::to_string(C.Dropped) + " rate=" + Fixed(C.Rate, 1);
    }
    return Line;
}

void StatusView::Update(const RunStatus& Status) {
    // Plain output returns before linesDrawn_ is touched, and it sends no escape sequences, so it
    // suits a file or a pipe.
    if (!live_) {
        std::fprintf(out_, "%s\n", StatusLine(Status).c_str());
        std::fflush(out_);
        return;
    }
    const std::vector<std::string> Lines = StatusTable(Status);
    // Back to the first line of the previous table, then rewrite every line cleared.
    if (linesDrawn_ > 0) std::fprintf(out_, "\x1b[%dF", linesDrawn_);
    for (const std::string& Line : Lines) std::fprintf(out_, "\x1b[2K%s\n", Line.c_str());
    // A table shorter than an earlier one would leave that one's last rows on screen; they are
    // cleared here.
    for (int I = static_cast<int>(Lines.size()); I < linesDrawn_; ++I)
        std::fprintf(out_, "\x1b[2K\n");
    // Keeps the largest height so far. The cleared rows moved the cursor down as well, so the next
    // update has to go up by the full height: a table of 5 after one of 6 still ends 6 rows down.
    linesDrawn_ = std::max(linesDrawn_, static_cast<int>(Lines.size()));
    std::fflush(out_);
}

// Every row ended in a line break, so the cursor already stands below the table and later output
// starts there.
void StatusView::Close() {
    if (live_) std::fflush(out_);
}

// One line for the run, then one for each feeder and each consumer, the last ending in a line
// break too. The rate has two decimals here, against one in the live forms.
std::string SummaryText(const RunStatus& Status) {
    std::string Text = "vcam run ended (" + Status.Ending + ") after " + Clock(Status) + "\n";
    for (const SlotStatus& Slot : Status.Slots) {
        Text += "  feeder slot " + (Slot.Slot < 0 ? std::string("-") : std::to_string(Slot.Slot)) +
                " " + Printable(Slot.Source) + (Slot.Name.empty() ? "" : " " + Quote(Slot.Name)) +
                ": pushed " + std::to_string(Slot.Pushed) + ", last status " +
                (Slot.StatusWord ? DescribeStatusWord(*Slot.StatusWord) : std::string("-")) + "\n";
    }
    for (size_t I = 0; I < Status.Consumers.size(); ++I) {
        const ConsumerStatus& C = Status.Consumers[I];
        Text += "  consumer " + std::to_string(I + 1) + " " + C.Format + " ch " +
                std::to_string(C.Channel) + ": " + std::to_string(C.Delivered) + " delivered, " +
                std::to_string(C.Dropped) + " dropped, " + std::to_string(C.Written) +
                " written, " + std::to_string(C.EmptyTicks) + " empty ticks" +
                (C.Filled ? " (filled)" : "") + ", " + Fixed(C.Rate, 2) + " fps -> " +
                OutputText(C) + "\n";
    }
    return Text;
}

// ordered_json keeps the keys in the order they are inserted. The indent of -1 puts the whole
// document on one line, closed by a line break.
std::string SummaryJson(const RunStatus& Status) {
    using Json = nlohmann::ordered_json;
    // Made an array explicitly, so that a run without feeders gives [] and not null. The same goes
    // for the sizes and the consumers.
    Json Feeders = Json::array();
    for (const SlotStatus& S : Status.Slots) {
        // nlohmann turns a braced list into an object only if every element is a pair that starts
        // with a string. One element of another shape would make the whole list an array.
        Json Feeder = {
            {"slot", S.Slot}, {"name", S.Name}, {"source", S.Source}, {"pushed", S.Pushed}};
        // Without a word read, the "status" key is missing altogether. That differs from an idle
        // feeder, whose status is present with an empty "sizes".
        if (S.StatusWord) {
            const uint32_t W = *S.StatusWord;
            Json Sizes = Json::array();
            for (ULONG Index = 0; Index < kFormatCount; ++Index) {
                // The same walk over the bits as in WatchedSizeList, but each size becomes its own
                // array element.
                if (!(W & (1u << Index))) continue;
                const FrameSizeRow& Row = FormatSizeRow(Index);
                Sizes.push_back(FormatFrameSize(Row.Width, Row.Height));
            }
            Feeder["status"] = {{"word", W},
                                {"sizes", std::move(Sizes)},
                                {"rate", StatusWordRate(W)},
                                {"quality", StatusWordQuality(W)},
                                {"attention", StatusWordAttention(W)}};
        }
        Feeders.push_back(std::move(Feeder));
    }
    Json Consumers = Json::array();
    for (const ConsumerStatus& C : Status.Consumers) {
        Json Consumer = {
            {"format", C.Format},          {"channel", C.Channel}, {"path", C.Path},
            {"delivered", C.Delivered},    {"dropped", C.Dropped}, {"written", C.Written},
            {"empty_ticks", C.EmptyTicks}, {"filled", C.Filled},   {"rate", JsonNumber(C.Rate)}};
        // "failure" and "cut_short" appear only when they apply, so a reader has to take a missing
        // key as no failure and no cut.
        if (!C.Failure.empty()) Consumer["failure"] = C.Failure;
        if (C.CutShort) Consumer["cut_short"] = true;
        Consumers.push_back(std::move(Consumer));
    }
    // The duration and frame limits aren't part of the JSON; they appear only in the text forms,
    // through Clock.
    const Json Summary = {{"ending", Status.Ending},
                          {"virtual_time", Status.VirtualTime},
                          {"elapsed_s", JsonNumber(Status.Elapsed)},
                          {"feeders", std::move(Feeders)},
                          {"consumers", std::move(Consumers)}};
    // Names and paths may hold any bytes; what is not UTF-8 is replaced rather than refused.
    return Summary.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vcam
