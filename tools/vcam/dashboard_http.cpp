// The dashboard's HTTP side: routes, the checks on every request, and the sampling thread.
#include "tools/vcam/dashboard_http.h"

#include <httplib.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "host/kernel/host_kernel.h"
#include "tools/vcam/dashboard_page.h"
#include "tools/vcam/text_parsing.h"
#include "tools/vcam/tool_errors.h"

namespace vcam {
namespace {

// How often the figures are sampled; the page asks about as often.
constexpr auto kSamplePeriod = std::chrono::milliseconds(500);
// A new filter is opened to read the offered formats this often, and after each change.
constexpr int kOfferedEverySamples = 4;
// The longest a preview request waits for a newer frame.
constexpr auto kPreviewWait = std::chrono::milliseconds(1000);
// Previews wait inside requests: 4 slots for each of several viewers, besides the page.
constexpr size_t kHttpThreads = 32;
constexpr const char* kTokenHeader = "X-Vcam-Token";

// The token is 16 random bytes written as 32 lowercase hex digits, high half first: byte 0xA7
// becomes "a7". Each Dashboard makes its own, so a token from an earlier run is refused by the
// next one.
std::string MakeToken() {
    unsigned char Bytes[16];
    // A short read counts as a failure too: a token padded with bytes that were never filled would
    // be easier to guess.
    if (::getrandom(Bytes, sizeof(Bytes), 0) != static_cast<ssize_t>(sizeof(Bytes)))
        throw RunError("no random bytes for the dashboard's token");
    static const char kHex[] = "0123456789abcdef";
    std::string Token;
    for (unsigned char B : Bytes) {
        Token += kHex[B >> 4];
        Token += kHex[B & 15];
    }
    return Token;
}

// Equal texts, in a time that does not depend on where they differ.
bool SameSecret(const std::string& Given, const std::string& Token) {
    // Only the length is given away early, and that is 32 for every token. A request without the
    // header gives an empty text and ends here.
    if (Given.size() != Token.size()) return false;
    // Differences are gathered with OR over the whole length rather than returned at the first
    // one, so the loop does the same work for a near miss as for a wild guess.
    unsigned char Difference = 0;
    for (size_t I = 0; I < Token.size(); ++I)
        Difference |= static_cast<unsigned char>(Given[I] ^ Token[I]);
    return Difference == 0;
}

// Judged from the text alone, without a lookup. HostAllowed applies it to the configured address,
// not to what a request claims.
bool LoopbackAddress(const std::string& Address) {
    return Address.rfind("127.", 0) == 0 || Address == "::1" || Address == "localhost";
}

// The added newline means the body is never empty, which is how the error handler in Routes
// recognises an answer that already has its reason. It returns nothing, so a handler can end with
// "return Fail(...)".
void Fail(httplib::Response& Res, int Status, const std::string& Why) {
    Res.status = Status;
    Res.set_content(Why + "\n", "text/plain; charset=utf-8");
}

// Set on the page's assets, the status and the previews. Status and pictures change from one
// request to the next, so none of them may come from a cache.
void PageHeaders(httplib::Response& Res) {
    Res.set_header("Cache-Control", "no-store");
    Res.set_header("X-Content-Type-Options", "nosniff");
    Res.set_header("X-Frame-Options", "DENY");
    Res.set_header("Referrer-Policy", "no-referrer");
    // Another site's page cannot show the previews, or anything else, inside itself.
    Res.set_header("Cross-Origin-Resource-Policy", "same-origin");
    // Scripts, styles and requests are held to this server. Pictures may also be blob: URLs, which
    // a page makes from bytes it has fetched. The last directive forbids framing, as
    // X-Frame-Options does.
    Res.set_header("Content-Security-Policy",
                   "default-src 'self'; img-src 'self' blob:; frame-ancestors 'none'");
}

}  // namespace

// The outputs are written only after every check has passed, so a refused text leaves them alone.
// "8080" keeps the loopback default, while ":8080" names an empty host and is refused.
void ParseHttpAddress(const std::string& Text, std::string* Address, int* Port) {
    std::string Host = "127.0.0.1";
    std::string PortText = Text;
    // Brackets keep an IPv6 address's own colons apart from the port's. In "[::1]:8080" the "]:"
    // is at 4, so the host is the 3 characters from 1 and the port starts at 6.
    if (!Text.empty() && Text[0] == '[') {
        const size_t Close = Text.find("]:");
        if (Close == std::string::npos)
            throw InputError("--http " + Quote(Text) + ": expected [ADDRESS]:PORT");
        Host = Text.substr(1, Close - 1);
        PortText = Text.substr(Close + 2);
    } else if (const size_t Colon = Text.rfind(':'); Colon != std::string::npos) {
        // The split is at the last colon, so whatever stands before it, further colons included,
        // is the host.
        Host = Text.substr(0, Colon);
        PortText = Text.substr(Colon + 1);
    }
    int Value = -1;
    // At most 5 digits reach stoi, so it can neither overflow nor meet a sign or a space. 99999
    // still gets through here and fails the range check below.
    if (!PortText.empty() && PortText.size() <= 5 &&
        PortText.find_first_not_of("0123456789") == std::string::npos)
        Value = std::stoi(PortText);
    if (Host.empty() || Value < 0 || Value > 65535)
        throw InputError("--http " + Quote(Text) +
                         ": expected [ADDRESS:]PORT with a port from 0 to 65535");
    *Address = Host;
    *Port = Value;
}

// The token exists from construction on, so Token() can be read before Start and stays the same
// across Stop and a new Start. Status is kept by reference and must outlive the dashboard.
Dashboard::Dashboard(DashboardOptions Options, host::server::StatusSource& Status)
    : Options_(std::move(Options)), Status_(Status), Token_(MakeToken()) {}

Dashboard::~Dashboard() {
    Stop();
}

std::string Dashboard::Url() const {
    const bool Six = Options_.Address.find(':') != std::string::npos;
    return "http://" + (Six ? "[" + Options_.Address + "]" : Options_.Address) + ":" +
           std::to_string(BoundPort_) + "/";
}

bool Dashboard::HostAllowed(const std::string& Host) const {
    // A page of another name that resolves to this address (DNS rebinding) is not served;
    // a server on every address cannot know its names.
    if (Options_.Address == "0.0.0.0" || Options_.Address == "::") return !Host.empty();
    const std::string Port = ":" + std::to_string(BoundPort_);
    const bool Six = Options_.Address.find(':') != std::string::npos;
    if (Host == (Six ? "[" + Options_.Address + "]" : Options_.Address) + Port) return true;
    // The three usual loopback names are interchangeable only when the server listens on loopback.
    // On any other address just that address is accepted.
    return LoopbackAddress(Options_.Address) &&
           (Host == "localhost" + Port || Host == "127.0.0.1" + Port || Host == "[::1]" + Port);
}

// The order matters: routes and port come first, then the picture folder and a first full sample,
// then the threads. A failed bind therefore throws before any thread exists, and the first request
// already finds a real status.
void Dashboard::Start() {
    if (Running_) return;
    Http_ = std::make_unique<httplib::Server>();
    // The server takes ownership of the pool returned here and deletes it when it stops listening.
    Http_->new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
    // A larger body is refused with 413 before a handler sees it, and the error handler words the
    // answer.
    Http_->set_payload_max_length(kMaxRequestBody);
    // This and the two limits below are in seconds. A connection occupies a pool thread while it
    // is open, so idle or slow clients must not hold one for long.
    Http_->set_keep_alive_timeout(2);
    Http_->set_read_timeout(5, 0);
    Http_->set_write_timeout(5, 0);
    Routes();
    // Binding is separate from listening so that a port in use is reported by Start itself and not
    // lost in the listener thread. Both branches end in -1 on failure.
    BoundPort_ = Options_.Port == 0
                     ? Http_->bind_to_any_port(Options_.Address)
                     : (Http_->bind_to_port(Options_.Address, Options_.Port) ? Options_.Port : -1);
    if (BoundPort_ <= 0)
        throw RunError("--http: cannot listen on " + Options_.Address + " port " +
                       std::to_string(Options_.Port) +
                       " (in use, or not an address of this machine)");
    if (Options_.Control) {
        // Uploaded pictures live in a folder of the server's own, behind a drive letter the
        // command line left free; the device is pointed at it only when a picture passed.
        for (char Letter = 'Z'; Letter >= 'D'; --Letter) {
            // UsedDrives may hold either case, so both are looked up. With "Zy" taken, Z and Y are
            // passed over and X is chosen.
            if (Options_.UsedDrives.find(Letter) == std::string::npos &&
                Options_.UsedDrives.find(static_cast<char>(Letter - 'A' + 'a')) ==
                    std::string::npos) {
                PictureDrive_ = Letter;
                break;
            }
        }
        const char* Base = std::getenv("TMPDIR");
        // mkdtemp replaces the six X characters in this very string and creates the folder for the
        // current user alone, so the text must be writable and is the folder's path afterwards.
        std::string Template =
            std::string(Base && *Base ? Base : "/tmp") + "/vcam-dashboard-XXXXXX";
        // Without a free letter no folder is created. If either step fails, PictureFolder_ stays
        // empty: the dashboard still runs, and uploads are answered with 500.
        if (PictureDrive_ && ::mkdtemp(Template.data())) {
            PictureFolder_ = Template;
            std::error_code Error;
            // The error is not reported here. If the subfolder is missing, the upload handler
            // cannot open its file and answers 500.
            std::filesystem::create_directory(PictureFolder_ / "RazAzi", Error);
            host::MapDrive(PictureDrive_, PictureFolder_);
        }
    }
    // Cleared without the lock because neither thread is running yet. It lets Start follow an
    // earlier Stop.
    Stopping_ = false;
    Refresh(true);
    // Started ahead of the listener, since a preview request may call Latest as soon as
    // connections are accepted.
    Previews_.Start();
    Sampler_ = std::thread([this] { SampleLoop(); });
    Listener_ = std::thread([this] { Http_->listen_after_bind(); });
    Running_ = true;
}

void Dashboard::Stop() {
    // The exchange lets one caller through. A second Stop, or the destructor after an explicit
    // one, returns at once and joins nothing twice.
    if (!Running_.exchange(false)) return;
    Http_->stop();
    // After this join no handler is running, so the previews, the server object and the picture
    // folder can be taken down below.
    Listener_.join();
    {
        // Set under the lock so that the sampler cannot test the flag, miss the change and then go
        // to sleep past the notification.
        std::lock_guard<std::mutex> Guard(Lock_);
        Stopping_ = true;
    }
    Wake_.notify_all();
    Sampler_.join();
    Previews_.Stop();
    Http_.reset();
    // The path is set only together with the drive mapping, so it also tells whether there is a
    // drive to unmap. The drive goes before the folder it points at.
    if (!PictureFolder_.empty()) {
        host::UnmapDrive(PictureDrive_);
        std::error_code Error;
        std::filesystem::remove_all(PictureFolder_, Error);
        PictureFolder_.clear();
    }
}

// Takes one sample and rebuilds the JSON that /api/status hands out. With Settings false the
// offered ranges and size settings of the last full sample are reused.
void Dashboard::Refresh(bool Settings) {
    const host::server::ServiceStatus Status = Status_.Snapshot();
    std::vector<OfferedRange> Offered;
    std::vector<SizeSetting> Sizes;
    if (Settings) {
        Offered = ReadOfferedRanges();
        Sizes = ReadSizeSettings();
    }
    // The slow reads above run unlocked so that status requests need not wait for them. Figures
    // and text change under one lock, so a reader gets a consistent whole.
    std::lock_guard<std::mutex> Guard(Lock_);
    Rates_.Add(Status, std::chrono::steady_clock::now());
    if (Settings) {
        Offered_ = std::move(Offered);
        Settings_ = std::move(Sizes);
    }
    StatusJson_ = DashboardJson(Status, Rates_, Offered_, Settings_, Options_.Control);
}

void Dashboard::SampleLoop() {
    // Counting from 1 makes the 4th, 8th and later samples full ones, about every 2 seconds.
    // SettingsChanged_ starts out true, so the first pass does not wait and is full as well.
    for (int Count = 1;; ++Count) {
        bool Settings = Count % kOfferedEverySamples == 0;
        {
            std::unique_lock<std::mutex> Guard(Lock_);
            Wake_.wait_for(Guard, kSamplePeriod, [this] { return Stopping_ || SettingsChanged_; });
            if (Stopping_) return;
            Settings = Settings || SettingsChanged_;
            // Cleared before the refresh reads anything. A change made during the refresh sets it
            // again, and the next wait returns at once.
            SettingsChanged_ = false;
        }
        Refresh(Settings);
    }
}

// The handlers read BoundPort_ and the other members when a request arrives, so they can be
// registered before the port is bound.
void Dashboard::Routes() {
    httplib::Server& S = *Http_;
    S.set_pre_routing_handler([this](const httplib::Request& Req, httplib::Response& Res) {
        // Comes first and covers every method, so reading needs an accepted Host just as changing
        // does.
        if (!HostAllowed(Req.get_header_value("Host"))) {
            Fail(Res, 421,
                 "this server does not answer for host \"" + Req.get_header_value("Host") + "\"");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Every route that changes something is a POST, so the remaining checks concern POST
        // alone. A new route that changes state must be a POST too, or it would skip them.
        if (Req.method != "POST") return httplib::Server::HandlerResponse::Unhandled;
        if (!Options_.Control) {
            Fail(Res, 403,
                 "the dashboard is read-only; `vcam serve --http-control` allows changes");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Another page in the same browser sends its own origin; a program may send none.
        const std::string Origin = Req.get_header_value("Origin");
        // The Host was accepted above, so it can serve as the expected origin here.
        if (!Origin.empty() && Origin != "http://" + Req.get_header_value("Host")) {
            Fail(Res, 403, "changes are taken only from the dashboard's own page");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!SameSecret(Req.get_header_value(kTokenHeader), Token_)) {
            Fail(Res, 403,
                 "a change needs the token that `vcam serve` printed, in the X-Vcam-Token header");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    S.set_error_handler([](const httplib::Request& Req, httplib::Response& Res) {
        // A handler that called Fail has given its own reason, and it is kept. The texts below are
        // for refusals by the HTTP library itself.
        if (!Res.body.empty()) return;
        if (Res.status == 404)
            Fail(Res, 404, "no such page: " + Req.method + " " + Req.path);
        else if (Res.status == 413)
            Fail(Res, 413,
                 "the request body is larger than " + std::to_string(kMaxRequestBody) + " bytes");
        else
            Fail(Res, Res.status,
                 "the request was refused (HTTP " + std::to_string(Res.status) + ")");
    });
    S.set_exception_handler(
        [](const httplib::Request&, httplib::Response& Res, std::exception_ptr) {
            Fail(Res, 500, "the server failed to answer this request");
        });

    for (const DashboardAsset& Asset : DashboardAssets()) {
        const std::string Path = Asset.Path;
        // The index page is served as "/" and not under its file name. The asset is captured by
        // copy because the handler outlives the loop.
        S.Get(Path == "/index.html" ? "/" : Path,
              [Asset](const httplib::Request&, httplib::Response& Res) {
                  PageHeaders(Res);
                  Res.set_content(Asset.Text, Asset.Type);
              });
    }
    S.Get("/api/status", [this](const httplib::Request&, httplib::Response& Res) {
        PageHeaders(Res);
        // The text was built by the last Refresh. Asking for it samples nothing, however many
        // viewers there are.
        std::lock_guard<std::mutex> Guard(Lock_);
        Res.set_content(StatusJson_, "application/json");
    });
    S.Get(R"(/api/preview/(\d+)\.jpg)",
          [this](const httplib::Request& Req, httplib::Response& Res) {
              const std::string SlotText = Req.matches[1];
              // The pattern also matches longer numbers, so "10" or "00" gets this clear 404. Past
              // this check the single character is a valid slot digit.
              if (SlotText.size() != 1 || SlotText[0] >= '0' + static_cast<int>(kFeedSlotCount))
                  return Fail(Res, 404, "no slot " + SlotText + "; slots are 0 to 3");
              uint64_t After = 0;
              if (Req.has_param("after")) {
                  const std::string Text = Req.get_param_value("after");
                  // Nineteen digits are at most 9999999999999999999, below the 64-bit limit of
                  // 18446744073709551615, so stoull cannot overflow. Twenty digits could.
                  if (Text.empty() || Text.size() > 19 ||
                      Text.find_first_not_of("0123456789") != std::string::npos)
                      return Fail(Res, 400, "after= takes a frame number");
                  After = std::stoull(Text);
              }
              const PreviewChannels::Picture Picture =
                  Previews_.Latest(SlotText[0] - '0', After, kPreviewWait);
              if (!Picture.Jpeg) return Fail(Res, 503, "no picture from slot " + SlotText + " yet");
              PageHeaders(Res);
              // The picture's number, which a client can send back as after= to wait for a newer
              // one.
              Res.set_header("X-Frame", std::to_string(Picture.Sequence));
              Res.set_content(*Picture.Jpeg, "image/jpeg");
          });
    S.Post("/api/settings", [this](const httplib::Request& Req, httplib::Response& Res) {
        // With exceptions turned off, a syntax error yields a discarded value, which is tested
        // before anything else is asked of it.
        const nlohmann::json Body = nlohmann::json::parse(Req.body, nullptr, false);
        if (Body.is_discarded() || !Body.is_object() || !Body.contains("sizes") ||
            !Body["sizes"].is_object() || Body["sizes"].empty())
            return Fail(
                Res, 400,
                "expected JSON {\"sizes\": {\"WxH\": 0|1|2|null, ...}} (null: the default)");
        // Every change is checked before any is made: a bad one changes nothing.
        std::vector<std::pair<std::string, std::optional<long>>> Changes;
        for (const auto& [Name, Value] : Body["sizes"].items()) {
            // Names become registry value names below, so only sizes from the format table get
            // that far.
            if (!SizeIndexByName(Name))
                return Fail(Res, 400, "no size \"" + Name + "\" in the device's format table");
            if (Value.is_null()) {
                // No number stands for the default: the stored value is deleted, and readers fall
                // back to the format table.
                Changes.push_back({Name, std::nullopt});
            } else if (Value.is_number_integer() && Value.get<long>() >= 0 &&
                       Value.get<long>() <= 2) {
                Changes.push_back({Name, Value.get<long>()});
            } else {
                return Fail(Res, 400,
                            "size \"" + Name + "\": 0 (off), 1 (offered), 2 (preferred) or null");
            }
        }
        std::string Line;
        {
            // Held over the whole batch, so two requests cannot mix their changes.
            std::lock_guard<std::mutex> Guard(Lock_);
            const std::string Key = SettingsKeyPath();
            for (const auto& [Name, Value] : Changes) {
                if (Value) {
                    host::SetRegistryDword(Key, Name, static_cast<ULONG>(*Value));
                } else {
                    host::DeleteRegistryValue(Key, Name);
                }
                Line += " " + Name + "=" + (Value ? std::to_string(*Value) : "default");
            }
            // Raised after the writes, so the full sample it triggers reads the new values.
            SettingsChanged_ = true;
        }
        Wake_.notify_all();
        if (Options_.Log) Options_.Log("dashboard: settings for new filters:" + Line);
        nlohmann::json Answer = nlohmann::json::array();
        // Read back from the registry, so the answer lists every size with the value now in force,
        // not just those in the request.
        for (const SizeSetting& S : ReadSizeSettings())
            Answer.push_back({{"name", S.Name}, {"value", S.Value}, {"set", S.Set}});
        Res.set_content(nlohmann::json{{"sizes", Answer}}.dump(), "application/json");
    });
    S.Post("/api/idle-picture", [this](const httplib::Request& Req, httplib::Response& Res) {
        if (PictureFolder_.empty())
            return Fail(Res, 500, "the server has no folder for uploaded pictures");
        std::string Accepted;
        // An empty reason means accepted. Accepted then holds just the bytes to store, without
        // anything that followed the pixels.
        const std::string Why = CheckIdlePicture(Req.body, &Accepted);
        if (!Why.empty()) return Fail(Res, 400, "picture refused: " + Why);
        // Written whole under another name and renamed: the device reads the old picture or
        // the new one, never a part.
        const std::filesystem::path Folder = PictureFolder_ / "RazAzi";
        const std::filesystem::path Partial = Folder / "upload.part";
        {
            // Opening, writing and flushing are not checked one by one: a failure in any of them
            // leaves the stream failed, and the test after the flush catches it.
            std::ofstream Out(Partial, std::ios::binary | std::ios::trunc);
            Out.write(Accepted.data(), static_cast<std::streamsize>(Accepted.size()));
            if (!Out.flush()) return Fail(Res, 500, "the picture could not be written");
        }
        std::error_code Error;
        std::filesystem::rename(Partial, Folder / "pelquin.bmp", Error);
        if (Error) return Fail(Res, 500, "the picture could not be stored: " + Error.message());
        // Done after the rename, so the device is not pointed at the drive before a complete
        // picture is there.
        host::SetRegistryString(SettingsKeyPath(), "PATH", std::string(1, PictureDrive_) + ":");
        if (Options_.Log)
            Options_.Log("dashboard: a new idle picture for consumers' pins created from now on");
        Res.set_content("{\"accepted\": true}", "application/json");
    });
}

}  // namespace vcam
