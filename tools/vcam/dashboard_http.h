// `vcam serve --http`: one page and a small JSON API served from the server's process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/server/connection.h"
#include "host/server/service_status.h"
#include "tools/vcam/dashboard_model.h"
#include "tools/vcam/dashboard_preview.h"

namespace httplib {
class Server;
}

namespace vcam {

struct DashboardOptions {
    std::string Address = "127.0.0.1";
    int Port = 0;          // 0: any free port
    bool Control = false;  // settings and the idle picture may be changed (with the token)
    // Drive letters the command line mapped: the uploaded picture's drive is another one.
    std::string UsedDrives;
    host::server::ServerLog Log;  // one line for each change made through the page
};

// "[ADDR:]PORT" as --http takes it: "8080", "0.0.0.0:8080", "[::1]:8080". InputError otherwise.
void ParseHttpAddress(const std::string& Text, std::string* Address, int* Port);

// The largest request body taken: an idle picture file with room to spare.
inline constexpr size_t kMaxRequestBody = 64 * 1024;

class Dashboard {
public:
    Dashboard(DashboardOptions Options, host::server::StatusSource& Status);
    ~Dashboard();  // Stop()
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    // Listens (RunError when it cannot) and starts serving. The driver is loaded.
    void Start();
    // Stops serving and closes the preview consumers, before the driver unloads. Idempotent.
    void Stop();
    // "http://127.0.0.1:8080/"
    std::string Url() const;
    // The secret every state-changing request carries; shown on the server's terminal only.
    const std::string& Token() const { return Token_; }

private:
    void Routes();
    void SampleLoop();
    void Refresh(bool Settings);
    bool HostAllowed(const std::string& Host) const;

    DashboardOptions Options_;
    host::server::StatusSource& Status_;
    std::unique_ptr<httplib::Server> Http_;
    std::thread Listener_;
    std::thread Sampler_;
    PreviewChannels Previews_;
    std::string Token_;
    int BoundPort_ = 0;
    std::filesystem::path PictureFolder_;  // private folder of uploaded pictures; empty: none
    char PictureDrive_ = 0;

    std::mutex Lock_;  // guards the fields below and the order of settings changes
    std::condition_variable Wake_;
    bool Stopping_ = false;
    bool SettingsChanged_ = true;
    RateHistory Rates_;
    std::vector<OfferedRange> Offered_;
    std::vector<SizeSetting> Settings_;
    std::string StatusJson_ = "{}";
    std::atomic<bool> Running_{false};
};

}  // namespace vcam
