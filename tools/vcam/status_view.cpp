// Rendering of the run's status: the live table, the plain lines and the text and JSON summaries.
#include "tools/vcam/status_view.h"

#include <cinttypes>
#include <cmath>

#include "image/format_table.h"
#include "tools/vcam/text_parsing.h"

namespace vcam {
namespace {

constexpr uint32_t kSizeBits = kFeedStatusFormatMask;

std::string Fixed(double Value, int Decimals) {
    char Text[64];
    std::snprintf(Text, sizeof(Text), "%.*f", Decimals, Value);
    return Text;
}

std::string Pad(std::string Text, size_t Width) {
    if (Text.size() < Width) Text.append(Width - Text.size(), ' ');
    return Text;
}

std::string Clock(const RunStatus& Status) {
    std::string Text = Fixed(Status.Elapsed, 1) + " s";
    if (Status.Duration) Text += " of " + Fixed(*Status.Duration, 1) + " s";
    if (Status.Frames) Text += ", until " + std::to_string(*Status.Frames) + " frames each";
    return Text + (Status.VirtualTime ? " (virtual time)" : "");
}

std::string JsonString(const std::string& Text) {
    std::string Out = "\"";
    for (unsigned char C : Text) {
        if (C == '"' || C == '\\') {
            Out += '\\';
            Out += static_cast<char>(C);
        } else if (C < 0x20) {
            char Escape[8];
            std::snprintf(Escape, sizeof(Escape), "\\u%04x", C);
            Out += Escape;
        } else {
            Out += static_cast<char>(C);
        }
    }
    return Out + "\"";
}

std::string JsonNumber(double Value) {
    return std::isfinite(Value) ? Fixed(Value, 3) : "0";
}

}  // namespace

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

std::string DescribeStatusWord(uint32_t Word) {
    std::string Text = (Word & kSizeBits) ? WatchedSizeList(Word) : "idle";
    if (StatusWordRate(Word)) Text += " @" + std::to_string(StatusWordRate(Word)) + "fps";
    if (Word & kSizeBits) Text += " q" + std::to_string(StatusWordQuality(Word));
    if (StatusWordAttention(Word)) Text += " attention";
    return Text;
}

std::vector<std::string> StatusTable(const RunStatus& Status) {
    std::vector<std::string> Lines;
    Lines.push_back("vcam run: " + Clock(Status));
    Lines.push_back(Pad("slot", 6) + Pad("name", 18) + Pad("status", 40) + "pushed");
    for (const SlotStatus& Slot : Status.Slots) {
        Lines.push_back(Pad(Slot.Slot < 0 ? "-" : std::to_string(Slot.Slot), 6) +
                        Pad(Slot.Name.empty() ? "-" : Slot.Name, 18) +
                        Pad(Slot.StatusWord ? DescribeStatusWord(*Slot.StatusWord) : "-", 40) +
                        std::to_string(Slot.Pushed));
    }
    Lines.push_back(Pad("#", 4) + Pad("format", 22) + Pad("ch", 4) + Pad("delivered", 11) +
                    Pad("dropped", 9) + "rate");
    for (size_t I = 0; I < Status.Consumers.size(); ++I) {
        const ConsumerStatus& C = Status.Consumers[I];
        Lines.push_back(Pad(std::to_string(I + 1), 4) + Pad(C.Format, 22) +
                        Pad(std::to_string(C.Channel), 4) + Pad(std::to_string(C.Delivered), 11) +
                        Pad(std::to_string(C.Dropped), 9) + Fixed(C.Rate, 1) + " fps");
    }
    return Lines;
}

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
    if (!live_) {
        std::fprintf(out_, "%s\n", StatusLine(Status).c_str());
        std::fflush(out_);
        return;
    }
    const std::vector<std::string> Lines = StatusTable(Status);
    // Back to the first line of the previous table, then rewrite every line cleared.
    if (linesDrawn_ > 0) std::fprintf(out_, "\x1b[%dF", linesDrawn_);
    for (const std::string& Line : Lines) std::fprintf(out_, "\x1b[2K%s\n", Line.c_str());
    for (int I = static_cast<int>(Lines.size()); I < linesDrawn_; ++I)
        std::fprintf(out_, "\x1b[2K\n");
    linesDrawn_ = std::max(linesDrawn_, static_cast<int>(Lines.size()));
    std::fflush(out_);
}

void StatusView::Close() {
    if (live_) std::fflush(out_);
}

std::string SummaryText(const RunStatus& Status) {
    std::string Text = "vcam run ended (" + Status.Ending + ") after " + Clock(Status) + "\n";
    for (const SlotStatus& Slot : Status.Slots) {
        Text += "  feeder slot " + (Slot.Slot < 0 ? std::string("-") : std::to_string(Slot.Slot)) +
                " " + Slot.Source + (Slot.Name.empty() ? "" : " \"" + Slot.Name + "\"") +
                ": pushed " + std::to_string(Slot.Pushed) + ", last status " +
                (Slot.StatusWord ? DescribeStatusWord(*Slot.StatusWord) : std::string("-")) + "\n";
    }
    for (size_t I = 0; I < Status.Consumers.size(); ++I) {
        const ConsumerStatus& C = Status.Consumers[I];
        Text += "  consumer " + std::to_string(I + 1) + " " + C.Format + " ch " +
                std::to_string(C.Channel) + ": " + std::to_string(C.Delivered) + " delivered, " +
                std::to_string(C.Dropped) + " dropped, " + Fixed(C.Rate, 2) + " fps -> " + C.Path +
                "\n";
    }
    return Text;
}

std::string SummaryJson(const RunStatus& Status) {
    std::string J = "{\"ending\":" + JsonString(Status.Ending) +
                    ",\"virtual_time\":" + (Status.VirtualTime ? "true" : "false") +
                    ",\"elapsed_s\":" + JsonNumber(Status.Elapsed) + ",\"feeders\":[";
    for (size_t I = 0; I < Status.Slots.size(); ++I) {
        const SlotStatus& S = Status.Slots[I];
        J += std::string(I ? "," : "") + "{\"slot\":" + std::to_string(S.Slot) +
             ",\"name\":" + JsonString(S.Name) + ",\"source\":" + JsonString(S.Source) +
             ",\"pushed\":" + std::to_string(S.Pushed);
        if (S.StatusWord) {
            const uint32_t W = *S.StatusWord;
            J += ",\"status\":{\"word\":" + std::to_string(W) + ",\"sizes\":[";
            bool First = true;
            for (ULONG Index = 0; Index < kFormatCount; ++Index) {
                if (!(W & (1u << Index))) continue;
                const FrameSizeRow& Row = FormatSizeRow(Index);
                J += std::string(First ? "" : ",") +
                     JsonString(FormatFrameSize(Row.Width, Row.Height));
                First = false;
            }
            J += "],\"rate\":" + std::to_string(StatusWordRate(W)) +
                 ",\"quality\":" + std::to_string(StatusWordQuality(W)) +
                 ",\"attention\":" + (StatusWordAttention(W) ? "true" : "false") + "}";
        }
        J += "}";
    }
    J += "],\"consumers\":[";
    for (size_t I = 0; I < Status.Consumers.size(); ++I) {
        const ConsumerStatus& C = Status.Consumers[I];
        J += std::string(I ? "," : "") + "{\"format\":" + JsonString(C.Format) +
             ",\"channel\":" + std::to_string(C.Channel) + ",\"path\":" + JsonString(C.Path) +
             ",\"delivered\":" + std::to_string(C.Delivered) +
             ",\"dropped\":" + std::to_string(C.Dropped) + ",\"rate\":" + JsonNumber(C.Rate) + "}";
    }
    return J + "]}\n";
}

}  // namespace vcam
