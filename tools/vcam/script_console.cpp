// The script console: reads lines, splits them into words, runs each command on the device and
// prints its result; also the commands that need no filter (reg, drive, advance, pool).
#include "tools/vcam/script_console.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "host/kernel/host_kernel.h"
#include "tools/vcam/device_session.h"
#include "tools/vcam/input_files.h"
#include "tools/vcam/script_context.h"
#include "tools/vcam/script_values.h"
#include "tools/vcam/status_names.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace script {

// Runs a text script against a loaded driver session and turns each command into one result line
// with optional details. RunScript owns a Console and loops: ReadLine fetches a bounded line,
// RunLine splits it and hands the words to Dispatch, which runs a built-in command or a filter
// command on a named filter. A LineError becomes an error line and the loop goes on, so one bad
// line does not end the script. Verifier findings arrive through a callback, wait under a lock and
// are printed after the command. Finish must follow the last line, because unloading can add
// findings that decide the exit status.
std::string StatusLine(NTSTATUS Status) {
    return StatusName(Status);
}

// Both bounds are inclusive. They count the words after the command, or after the filter name for
// commands reached through the handler table: `close f pin` and `get f feed slot` both count 2.
void RequireArgs(const Args& A, size_t Least, size_t Most, const char* Usage) {
    if (A.size() < Least || A.size() > Most) throw LineError(std::string("usage: ") + Usage);
}

namespace {

// The one key that reg sets and deletes values under; a script line names only the value.
constexpr char kSettingsKey[] = "\\Registry\\Machine\\SOFTWARE\\Corvalen\\Tavirel";

// Overlong is kept apart from End so that the caller can report the line and still read the ones
// after it.
enum class LineRead { Line, Overlong, End };

// Reads one line without its newline. A line longer than kLongestScriptLine is read to its end
// and dropped (Overlong), so that no input (/dev/zero through a pipe, say) grows one without
// bound.
LineRead ReadLine(std::istream& In, std::string& Line) {
    Line.clear();
    // Bytes are taken straight from the stream buffer, so no formatting applies and any byte, NUL
    // included, can become part of a line.
    std::streambuf* Source = In.rdbuf();
    // Any tells an empty line from the end of input: a lone newline sets it, while end of file at
    // once leaves it false. A last line without a newline is therefore still returned as a line.
    bool Any = false, Overlong = false;
    for (;;) {
        const int C = Source->sbumpc();
        if (C == std::char_traits<char>::eof()) break;
        Any = true;
        if (C == '\n') break;
        // The limit itself is allowed: 1048576 bytes pass, and the next byte marks the line
        // Overlong. Further bytes are read but not stored, which leaves the stream at the start of
        // the next line.
        if (Line.size() < kLongestScriptLine) {
            Line += static_cast<char>(C);
        } else {
            Overlong = true;
        }
    }
    if (!Any) return LineRead::End;
    if (Overlong) {
        Line.clear();
        return LineRead::Overlong;
    }
    return LineRead::Line;
}

// Splits a line into words: blanks separate them, double quotes group (\" and \\ inside quotes
// stand for " and \), and a # that starts a word starts a comment.
std::vector<std::string> SplitWords(const std::string& Line) {
    std::vector<std::string> Words;
    size_t I = 0;
    while (I < Line.size()) {
        // The cast matters: std::isspace is undefined for negative values, which a plain char
        // holding a byte above 0x7F can have.
        if (std::isspace(static_cast<unsigned char>(Line[I]))) {
            ++I;
            continue;
        }
        // Tested only where a word would begin, so a#b stays one word while "a #b" yields just a.
        if (Line[I] == '#') break;
        std::string Word;
        bool Quoted = false;
        // A quote may open and close in the middle of a word and is itself dropped: text:"a b"
        // becomes the single word text:a b, and "" alone gives an empty word. A blank ends the
        // word only outside quotes.
        for (; I < Line.size() && (Quoted || !std::isspace(static_cast<unsigned char>(Line[I])));
             ++I) {
            const char C = Line[I];
            if (C == '"') {
                Quoted = !Quoted;
            } else if (Quoted && C == '\\' && I + 1 < Line.size() &&
                       (Line[I + 1] == '"' || Line[I + 1] == '\\')) {
                // Skips the backslash and takes the character after it, so an escaped quote does
                // not toggle Quoted. Any other backslash, and each one outside quotes, is kept as
                // written.
                Word += Line[++I];
            } else {
                Word += C;
            }
        }
        if (Quoted) throw LineError("unterminated quote");
        Words.push_back(std::move(Word));
    }
    return Words;
}

// Holds what outlives a single line: the open filters, the buffer bytes asked for, the pending
// findings and the clock's starting point. The order of its members is part of how it works, since
// the session's callback uses the lock and list declared before it.
class Console {
public:
    Console(std::ostream& Out, const ScriptLimits& Limits)
        : out_(Out), limits_(Limits), session_(SessionSetup{}, [this](const std::string& Finding) {
              std::lock_guard<std::mutex> Hold(findingsLock_);
              findings_.push_back(Finding);
          }) {
        // Read once the session is set up, so that time= in the results of `advance` counts from
        // the start of the script and not from the clock's own origin.
        LARGE_INTEGER Now;
        KeQuerySystemTime(&Now);
        start_ = Now.QuadPart;
    }

    // Runs one line; returns false when it could not be carried out as written.
    bool RunLine(const std::string& Line, int Number, bool Overlong = false) {
        // A command whose driver call fails still gives an ordinary Result with that status, and
        // the line counts as carried out. Only a LineError makes this return false; other
        // exceptions pass through and end the script.
        Result R;
        bool Ok = true;
        try {
            // Thrown inside the try so that an overlong line, whose text ReadLine has cleared, is
            // reported with its number like any other bad line.
            if (Overlong)
                throw LineError("longer than " + std::to_string(kLongestScriptLine) + " bytes");
            const std::vector<std::string> Words = SplitWords(Line);
            // Blank and comment lines print nothing. Findings that are pending at that point stay
            // in the list until the next line that prints.
            if (Words.empty()) return true;
            R = Dispatch(Words);
        } catch (const LineError& Error) {
            R = Result{"error: line " + std::to_string(Number) + ": " + Error.what(), {}};
            Ok = false;
        }
        std::string Out = R.Line + "\n";
        for (const std::string& Detail : R.Details) Out += "  " + Detail + "\n";
        // Locked only after the command has run: the callback takes the same non-recursive mutex,
        // so holding it during Dispatch would deadlock on a finding reported from within a
        // command.
        std::lock_guard<std::mutex> Hold(findingsLock_);
        for (const std::string& Finding : findings_) Out += "  verifier: " + Finding + "\n";
        findings_.clear();
        out_ << Out;
        out_.flush();
        return Ok;
    }

    // Closes every filter (pins first), unloads, and reports what was left behind.
    size_t Finish() {
        // The filters go before the driver is unloaded. Within each NamedFilter, Pin is declared
        // after Filter and is therefore destroyed first.
        filters_.clear();
        session_.Unload();
        // What is left in the list now came after the last printed result, so it goes to standard
        // error and leaves the script's output as it was.
        for (const std::string& Finding : findings_)
            std::fprintf(stderr, "vcam: verifier at unload: %s\n", Finding.c_str());
        return session_.Findings();
    }

private:
    // Commands that work without an open filter, or that manage the set of filters, are matched
    // first. The rest pass CheckLimits and then go through the handler table, which calls them
    // with the filter and the words after its name.
    Result Dispatch(const std::vector<std::string>& Words) {
        const std::string& Command = Words[0];
        const Args Rest(Words.begin() + 1, Words.end());
        if (Command == "reg") return Reg(Rest);
        if (Command == "drive") return Drive(Rest);
        if (Command == "advance") return Advance(Rest);
        if (Command == "pool") return Pool(Rest);
        if (Command == "open") return Open(Rest);
        if (Command == "close") return Close(Rest);
        CheckLimits(Command, Rest);
        using Handler = Result (*)(NamedFilter&, const Args&);
        // Built on the first filter command and shared afterwards. The handlers have one
        // signature, so a new filter command needs an entry here and a line in the help text.
        static const std::map<std::string, Handler> kFilterCommands = {
            // clang-format off
            {"ranges", RangesCommand},   {"get", GetCommand},       {"set", SetCommand},
            {"method", MethodCommand},   {"pin", PinCommand},       {"state", StateCommand},
            {"buffers", BuffersCommand}, {"frames", FramesCommand},
            // clang-format on
        };
        const auto Found = kFilterCommands.find(Command);
        if (Found == kFilterCommands.end())
            throw LineError("unknown command " + Quote(Command) + " (try vcam script --help)");
        if (Rest.empty()) throw LineError(Command + " needs a filter name");
        Args FilterArgs(Rest.begin() + 1, Rest.end());
        // A picture file of a push is a name under the file root, like a drive's folder.
        if (Command == "method" && FilterArgs.size() == 2 && FilterArgs[1].starts_with("image:")) {
            // The six characters of "image:" are cut off, the name is confined and the prefix put
            // back. With the root /s, image:a.png becomes image:/s/a.png; without a root it is
            // unchanged.
            FilterArgs[1] = "image:" + Confined(FilterArgs[1].substr(6));
        }
        return Found->second(Named(Rest[0]), FilterArgs);
    }

    // Refuses a pin interval or buffers beyond the limits. Lines that do not parse are left to
    // their command, which names the fault.
    void CheckLimits(const std::string& Command, const Args& Rest) {
        // Rest still includes the filter name here, so the interval of `pin F rgb24 WxH INTERVAL`
        // is the fourth word. A bound of zero is skipped on its own, which allows a lower bound
        // without an upper one.
        if (Command == "pin" && Rest.size() == 4 &&
            (limits_.LeastInterval || limits_.MostInterval)) {
            // A plain number is tried first over the full 64-bit range, so that negative and very
            // large intervals are compared with the bounds too. Only then is the word read as a
            // duration with a unit.
            auto Interval = ParseInteger(Rest[3], INT64_MIN, INT64_MAX);
            if (!Interval) Interval = ParseDuration(Rest[3]);
            if (Interval && ((limits_.LeastInterval && *Interval < limits_.LeastInterval) ||
                             (limits_.MostInterval && *Interval > limits_.MostInterval))) {
                throw LineError("interval " + Quote(Rest[3]) +
                                " lies outside this script's bounds");
            }
        }
        if (Command == "buffers" && limits_.MostQueuedBytes &&
            (Rest.size() == 2 || Rest.size() == 3)) {
            // Found may be the end of the map. That matters only when no size is given, as the
            // size then comes from the filter's ImageSize; without one the check steps aside and
            // the command reports the unknown name.
            const auto Count = ParseInteger(Rest[1], 1, 64);
            const auto Found = filters_.find(Rest[0]);
            std::optional<int64_t> Size;
            if (Rest.size() == 3) {
                Size = ParseInteger(Rest[2], 1, 16 * 1024 * 1024);
            } else if (Found != filters_.end()) {
                Size = Found->second->ImageSize;
            }
            if (!Count || !Size) return;
            // Widened before multiplying: 64 buffers of 16 MiB are 1 GiB, and even a 32-bit
            // ImageSize times 64 fits in 64 bits.
            const uint64_t Bytes = static_cast<uint64_t>(*Count) * static_cast<uint64_t>(*Size);
            // Written as a subtraction so that no sum can overflow. It cannot wrap, because
            // queuedBytes_ grows only by amounts that passed this test. With a limit of 1000 and
            // 600 queued, 500 is refused and 400 still fits.
            if (Bytes > limits_.MostQueuedBytes - queuedBytes_) {
                throw LineError("buffers beyond the " + std::to_string(limits_.MostQueuedBytes) +
                                " bytes this script may queue");
            }
            // Charged before the command runs, so a request that the driver then refuses still
            // uses up its share.
            queuedBytes_ += Bytes;
        }
    }

    // Name as given, or under the file root when there is one; LineError for a name that is
    // absolute or climbs out of the root.
    std::string Confined(const std::string& Name) const {
        if (limits_.FileRoot.empty()) return Name;
        const std::filesystem::path Path(Name);
        bool Climbs = false;
        // Compares whole path parts: a..b is an ordinary name, while a/../b is refused even though
        // it would end up inside the root.
        for (const std::filesystem::path& Part : Path) Climbs = Climbs || Part == "..";
        // The root name is tested separately because a Windows name such as C:clips has one
        // without being absolute.
        if (Path.is_absolute() || Path.has_root_name() || Climbs)
            throw LineError("path " + Quote(Name) + " leaves this script's folder");
        return (limits_.FileRoot / Path).string();
    }

    // The reference stays valid while other filters are opened or closed, since the map owns each
    // entry through a pointer; closing this filter ends it.
    NamedFilter& Named(const std::string& Name) {
        const auto Found = filters_.find(Name);
        if (Found == filters_.end()) throw LineError("no open filter named " + Quote(Name));
        return *Found->second;
    }

    Result Reg(const Args& A) {
        RequireArgs(A, 1, 1, "reg NAME=TYPE:DATA or reg -NAME");
        const std::string& Spec = A[0];
        // A leading minus means delete, so a value whose own name starts with one cannot be set
        // here. Deleting a value that does not exist is a normal result with its own status, not a
        // line error.
        if (Spec.starts_with("-")) {
            if (Spec.size() == 1) throw LineError("usage: reg -NAME");
            return {StatusLine(host::DeleteRegistryValue(kSettingsKey, Spec.substr(1))
                                   ? STATUS_SUCCESS
                                   : STATUS_OBJECT_NAME_NOT_FOUND),
                    {}};
        }
        // Splits at the first equals sign, so the data may contain more of them: A=sz:x=y sets A
        // to the data sz:x=y describes.
        const size_t Equals = Spec.find('=');
        if (Equals == std::string::npos || Equals == 0)
            throw LineError("usage: reg NAME=TYPE:DATA or reg -NAME");
        RegistryData Data;
        std::string Error;
        if (!ParseRegistryData(std::string_view(Spec).substr(Equals + 1), Data, Error))
            throw LineError(Error);
        // The size is noted first because the bytes are moved away in the next call and the result
        // line still reports it.
        const size_t Bytes = Data.Bytes.size();
        host::SetRegistryValue(kSettingsKey, Spec.substr(0, Equals), Data.Type,
                               std::move(Data.Bytes));
        return {StatusLine(STATUS_SUCCESS) + " type=" + RegistryTypeName(Data.Type) +
                    " bytes=" + std::to_string(Bytes),
                {}};
    }

    Result Drive(const Args& A) {
        RequireArgs(A, 2, 2, "drive LETTER DIR");
        std::string Letter = A[0];
        // Accepts both X and X: by dropping the colon before the length test.
        if (Letter.size() == 2 && Letter[1] == ':') Letter.pop_back();
        if (Letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(Letter[0]))) {
            throw LineError("drive letter " + Quote(A[0]) + " is not a letter");
        }
        // ReadLine lets NUL bytes through, and a path handed on as a C string would end at the
        // first one.
        if (A[1].find('\0') != std::string::npos)
            throw LineError("folder " + Quote(A[1]) + ": a folder name cannot hold a NUL byte");
        const std::string Folder = Confined(A[1]);
        MapDriveFolder(Letter[0], Folder, false);
        std::error_code Error;
        // The mapping is made whether or not the folder exists; a missing one only adds missing=1.
        // The overload with an error code keeps a failed lookup from throwing.
        const bool Exists = std::filesystem::is_directory(Folder, Error);
        return {StatusLine(STATUS_SUCCESS) + " drive=" +
                    static_cast<char>(std::toupper(Letter[0])) + ":" + (Exists ? "" : " missing=1"),
                {}};
    }

    Result Advance(const Args& A) {
        RequireArgs(A, 1, 1, "advance DURATION (e.g. 100ms, 2s, or 100-ns units)");
        const auto Duration = ParseDuration(A[0]);
        if (!Duration)
            throw LineError("duration " + Quote(A[0]) +
                            " is not ms, s or 100-ns units (at most a day)");
        // A longer advance is shortened without an error: with MostAdvance at 10000000 (one
        // second), `advance 5s` moves one second, and time= shows how far the clock really got.
        AdvanceBy(limits_.MostAdvance ? std::min<int64_t>(*Duration, limits_.MostAdvance)
                                      : *Duration);
        LARGE_INTEGER Now;
        KeQuerySystemTime(&Now);
        return {StatusLine(STATUS_SUCCESS) + " time=" + std::to_string(Now.QuadPart - start_), {}};
    }

    // AdvanceTime, or with a timer limit the same walk one timer at a time, stopping at the
    // last timer the limit allows.
    void AdvanceBy(int64_t Duration) {
        if (!limits_.MostTimersPerAdvance) {
            host::AdvanceTime(static_cast<LONGLONG>(Duration));
            return;
        }
        LARGE_INTEGER Now;
        KeQuerySystemTime(&Now);
        const LONGLONG Target = Now.QuadPart + Duration;
        for (size_t Fired = 0;; ++Fired) {
            // The due time is checked before the limit. With a limit of 3 and exactly three timers
            // due, all fire and the clock still reaches Target; with a fourth one due it stays at
            // the third.
            const std::optional<int64_t> Due = host::NextTimerDue();
            if (!Due || *Due > Target) break;
            if (Fired == limits_.MostTimersPerAdvance) return;
            host::FireNextTimer();
        }
        host::AdvanceTo(Target);
    }

    Result Pool(const Args& A) {
        RequireArgs(A, 0, 0, "pool");
        Result R;
        size_t Blocks = 0, Bytes = 0;
        // One detail line per tag, while the sums go into the result line, which is why that line
        // is built after the loop.
        for (const host::PoolTagUsage& Usage : host::OutstandingPool()) {
            Blocks += Usage.Blocks;
            Bytes += Usage.Bytes;
            R.Details.push_back(host::PoolTagText(Usage.Tag) +
                                " blocks=" + std::to_string(Usage.Blocks) +
                                " bytes=" + std::to_string(Usage.Bytes));
        }
        R.Line = StatusLine(STATUS_SUCCESS) + " blocks=" + std::to_string(Blocks) +
                 " bytes=" + std::to_string(Bytes);
        return R;
    }

    Result Open(const Args& A) {
        RequireArgs(A, 1, 1, "open F");
        const std::string& Name = A[0];
        for (char C : Name) {
            if (!std::isalnum(static_cast<unsigned char>(C)) && C != '_') {
                throw LineError("filter name " + Quote(Name) +
                                " may hold letters, digits and _ only");
            }
        }
        if (filters_.count(Name))
            throw LineError("a filter named " + Quote(Name) + " is open already");
        auto Entry = std::make_unique<NamedFilter>();
        const NTSTATUS Status = Entry->Filter.Open();
        // The name is taken only when the open succeeded. After a failure the entry is destroyed
        // here and the same name can be tried again.
        if (NT_SUCCESS(Status)) filters_.emplace(Name, std::move(Entry));
        return {StatusLine(Status), {}};
    }

    Result Close(const Args& A) {
        RequireArgs(A, 1, 2, "close F [pin]");
        NamedFilter& Target = Named(A[0]);
        if (A.size() == 2) {
            if (A[1] != "pin") throw LineError("usage: close F [pin]");
            if (!Target.Pin.IsOpen()) throw LineError("the filter has no pin");
            return {StatusLine(Target.Pin.Close()), {}};
        }
        // The pin goes first, as closing a filter's handle does with the platform.
        const NTSTATUS PinStatus = Target.Pin.Close();
        // Runs whatever the pin's close returned, and the entry is erased in either case, so the
        // name is free afterwards. Target refers into that entry and must not be used past the
        // erase; both statuses are copied first.
        const NTSTATUS FilterStatus = Target.Filter.Close();
        filters_.erase(A[0]);
        // A failed pin close takes precedence, so it is not hidden by a filter that closed well.
        return {StatusLine(NT_SUCCESS(PinStatus) ? FilterStatus : PinStatus), {}};
    }

    // Held by reference, so the stream must outlive the console; the limits below are a copy.
    std::ostream& out_;
    const ScriptLimits limits_;
    uint64_t queuedBytes_ = 0;  // buffer bytes the script's `buffers` lines asked for so far
    // The lock and the list come before session_ because its callback uses them: they are
    // constructed earlier and destroyed later than the session.
    std::mutex findingsLock_;
    std::vector<std::string> findings_;  // guarded by findingsLock_; printed after each command
    DeviceSession session_;
    // Declared after session_, so the filters are destroyed before it even when an exception skips
    // Finish.
    std::map<std::string, std::unique_ptr<NamedFilter>> filters_;
    LONGLONG start_ = 0;
};

}  // namespace
}  // namespace script

int RunScript(std::istream& In, std::ostream& Out, const ScriptLimits& Limits) {
    script::Console Console(Out, Limits);
    bool ParseFailed = false;
    std::string Line;
    // Number counts blank, comment and overlong lines too, so that it matches the line shown by an
    // editor.
    for (int Number = 1;; ++Number) {
        const script::LineRead Read = script::ReadLine(In, Line);
        if (Read == script::LineRead::End) break;
        // Lets scripts with CRLF line ends run unchanged.
        if (!Line.empty() && Line.back() == '\r') Line.pop_back();
        if (!Console.RunLine(Line, Number, Read == script::LineRead::Overlong)) ParseFailed = true;
    }
    const size_t Findings = Console.Finish();
    // A bad line outranks findings: a script with both returns kExitBadInput. Finish has already
    // run by then, so the unload is never skipped on this path.
    if (ParseFailed) return kExitBadInput;
    return Findings ? kExitRunFailed : 0;
}

int RunScriptCommand(const std::string& File) {
    // Optional because it is filled inside the try but must live on after it: the stream buffer
    // below reads from it until the script ends.
    std::optional<InputFile> Input;
    try {
        Input = File.empty() || File == "-" ? InputFile::StandardInput()
                                            : InputFile::Open(File, InputUse::Stream);
    } catch (const InputError& Error) {
        throw InputError(std::string("script ") + Error.what());
    }
    InputStreamBuffer Buffer(*Input);
    std::istream In(&Buffer);
    // Called without limits, so the defaults apply and nothing is bounded. A failed read looks
    // like the end of input to ReadLine, hence the check of the buffer once the script is done.
    const int Status = RunScript(In, std::cout);
    // A read error is no end of the script: the lines after it never ran.
    if (!Buffer.Failure().empty()) throw RunError("script " + Buffer.Failure());
    return Status;
}

// The command list is fixed text and has to be kept in step with Dispatch; the names for ids are
// appended from the tables that the parser uses.
std::string ScriptCommandHelp() {
    return R"(Commands, one per line; # starts a comment. Each prints one result line
(a status name, then key=value fields) and, for some, indented detail lines.
F names a filter opened by `open F`.
  reg NAME=dword:N|sz:TEXT|expand:TEXT|multi:A;B|binary:HEX   set a value of the settings key
  reg -NAME                      delete it
  drive LETTER DIR               map \DosDevices\LETTER: to the folder DIR
  open F / close F [pin]         open a filter / close it (its pin first), or only its pin
  ranges F                       the ranges its pin offers, one detail line each
  get F SET ID [LEN]             property get; SET is feed, compression or dropped; ID a
                                 number or a name (below)
  set F SET ID VALUE...          property set; VALUE is u32:N, i32:N, u8:N, text:"..." or hex:..
                                 (compression and dropped: the values after the KSPROPERTY)
  method F ID [LEN|image:FILE|pattern]   feed method; 0..19 push, 20 status, 21 show idle
                                 (or their names: method f status)
  pin F rgb24|i420 WxH [INTERVAL]        create the pin (offered sizes through intersection)
  state F STOP|ACQUIRE|PAUSE|RUN         step the pin to the state, one state at a time
  buffers F N [SIZE]             queue N frame buffers (default: the image size)
  advance DURATION               move virtual time: 100ms, 2s, or 100-ns units
  frames F                       frames given back: pts= dur= pic= drop= flags= bytes= crc32=
  pool                           pool blocks outstanding, by tag
Exit status: 2 when a line could not be parsed, 1 when the verifier reported a finding.
)" + script::ScriptNamesHelp();
}

}  // namespace vcam
