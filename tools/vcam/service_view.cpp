// Rendering of the service's status: the table, the plain line, the redraw in place.
#include "tools/vcam/service_view.h"

#include <algorithm>

#include "tools/vcam/status_view.h"

namespace vcam {
namespace {

// Turns a snapshot of the service's status into text, either as an aligned table or as one log
// line, and redraws a table over the previous one on a terminal. The table and line builders only
// return strings; LiveTable does the writing and remembers between calls how many rows it has
// used. Column widths are minimums: longer text is not cut but pushes the rest of its row to the
// right, and one space is added after every cell so that neighbours never touch.
std::string Pad(std::string Text, size_t Width) {
    if (Text.size() < Width) Text.append(Width - Text.size(), ' ');
    return Text + " ";
}

// snprintf limits the result to 63 characters, so an extremely large value is cut short rather
// than written past the buffer.
std::string Fixed(double Value, int Decimals) {
    char Text[64];
    std::snprintf(Text, sizeof(Text), "%.*f", Decimals, Value);
    return Text;
}

// A status word takes precedence over the claim. Without one, the text says just whether the slot
// is claimed.
std::string Word(const host::server::SlotEntry& Slot) {
    if (Slot.StatusWord) return DescribeStatusWord(*Slot.StatusWord);
    return Slot.Claimed ? "claimed" : "free";
}

}  // namespace

std::vector<std::string> ServiceTable(const host::server::ServiceStatus& Status) {
    std::vector<std::string> Lines;
    Lines.push_back("vcam serve: " + Status.Socket + "  pid " + std::to_string(Status.ServerPid) +
                    "  up " + Fixed(Status.Uptime, 0) + " s  " +
                    std::to_string(Status.Connections) + " connection(s)");
    Lines.push_back(Pad("slot", 5) + Pad("name", 18) + Pad("status", 40) + Pad("pushes", 8) +
                    "pid");
    // The widths here must match those of the heading row above, or the columns drift apart.
    for (const host::server::SlotEntry& Slot : Status.Slots) {
        Lines.push_back(Pad(std::to_string(Slot.Slot), 5) +
                        Pad(Slot.Name.empty() ? "-" : Slot.Name, 18) + Pad(Word(Slot), 40) +
                        Pad(std::to_string(Slot.Pushes), 8) +
                        (Slot.Pid ? std::to_string(*Slot.Pid) : "-"));
    }
    Lines.push_back(Pad("pid", 8) + Pad("format", 22) + Pad("ch", 3) + Pad("delivered", 10) +
                    Pad("dropped", 8) + "rate");
    for (const host::server::ConsumerEntry& C : Status.Consumers) {
        Lines.push_back(Pad(std::to_string(C.Pid), 8) + Pad(C.Format, 22) +
                        Pad(std::to_string(C.Channel), 3) + Pad(std::to_string(C.Delivered), 10) +
                        Pad(std::to_string(C.Dropped), 8) + Fixed(C.Rate, 1) + " fps");
    }
    if (Status.Consumers.empty()) Lines.push_back("(no consumers)");
    return Lines;
}

std::string ServiceLine(const host::server::ServiceStatus& Status) {
    std::string Line =
        "up=" + Fixed(Status.Uptime, 0) + "s connections=" + std::to_string(Status.Connections);
    for (const host::server::SlotEntry& Slot : Status.Slots) {
        // Leaves out a slot that has neither a claim nor a process. A slot with a pid but no claim
        // is still printed.
        if (!Slot.Claimed && !Slot.Pid) continue;
        Line += " | slot " + std::to_string(Slot.Slot) + " \"" + Slot.Name +
                "\" pushes=" + std::to_string(Slot.Pushes) + " status=" + Word(Slot);
    }
    for (const host::server::ConsumerEntry& C : Status.Consumers) {
        Line += " | pid " + std::to_string(C.Pid) + " " + C.Format + " ch" +
                std::to_string(C.Channel) + " delivered=" + std::to_string(C.Delivered) +
                " dropped=" + std::to_string(C.Dropped) + " rate=" + Fixed(C.Rate, 1);
    }
    return Line;
}

// The escape moves the cursor up to the start of the first row drawn last time. This holds only if
// nothing else was written to the terminal in between and no line wraps.
void LiveTable::Draw(const std::vector<std::string>& Lines) {
    if (linesDrawn_ > 0) std::fprintf(out_, "\x1b[%dF", linesDrawn_);
    for (const std::string& Line : Lines) std::fprintf(out_, "\x1b[2K%s\n", Line.c_str());
    // Blanks the rows left over from a taller table: after 9 rows, a table of 7 is followed by 2
    // cleared ones.
    for (int I = static_cast<int>(Lines.size()); I < linesDrawn_; ++I)
        std::fprintf(out_, "\x1b[2K\n");
    // The count never shrinks. The blank rows were written too, so the cursor still ends below the
    // tallest table drawn so far.
    linesDrawn_ = std::max(linesDrawn_, static_cast<int>(Lines.size()));
    std::fflush(out_);
}

}  // namespace vcam
