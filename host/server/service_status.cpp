// The service status in JSON, both ways.
#include "host/server/service_status.h"

#include <nlohmann/json.hpp>

namespace host::server {

// Writes a ServiceStatus as compact JSON and reads it back. Both directions spell out the same
// keys, so a key changed on one side must be changed on the other. An optional value that is not
// set travels as null and comes back as an empty optional. The reader builds a local status and
// hands it over only at the end, so text it rejects leaves the caller's object as it was.
std::string StatusToJson(const ServiceStatus& Status) {
    nlohmann::json Slots = nlohmann::json::array();
    for (const SlotEntry& S : Status.Slots) {
        // A braced list of string-and-value pairs becomes a JSON object. The two nulls keep their
        // keys present when the optionals below are empty, which the reader depends on.
        nlohmann::json Slot{{"slot", S.Slot},     {"claimed", S.Claimed},   {"name", S.Name},
                            {"pushes", S.Pushes}, {"status_word", nullptr}, {"pid", nullptr}};
        // Tests whether a word is present, not its value, so a status word of 0 is written as 0
        // and not as null.
        if (S.StatusWord) Slot["status_word"] = *S.StatusWord;
        if (S.Pid) Slot["pid"] = *S.Pid;
        Slot["heartbeat_age"] = S.HeartbeatAge ? nlohmann::json(*S.HeartbeatAge) : nullptr;
        Slots.push_back(std::move(Slot));
    }
    nlohmann::json Consumers = nlohmann::json::array();
    for (const ConsumerEntry& C : Status.Consumers) {
        Consumers.push_back({{"pid", C.Pid},
                             {"pin", C.Pin},
                             {"format", C.Format},
                             {"channel", C.Channel},
                             {"delivered", C.Delivered},
                             {"dropped", C.Dropped},
                             {"rate", C.Rate}});
    }
    nlohmann::json Root{{"server_pid", Status.ServerPid},   {"socket", Status.Socket},
                        {"uptime", Status.Uptime},          {"connections", Status.Connections},
                        {"slots", std::move(Slots)},        {"consumers", std::move(Consumers)},
                        {"pool_blocks", Status.PoolBlocks}, {"pool_bytes", Status.PoolBytes},
                        {"descriptors", Status.Descriptors}};
    // Names are the driver's 8-bit text: anything not UTF-8 is replaced rather than refused.
    return Root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keys it does not know are ignored; a missing required key or a value of an unsuitable type makes
// the result false.
bool StatusFromJson(const std::string& Text, ServiceStatus* Status) {
    // The last argument turns parse exceptions off: malformed text gives a discarded value, which
    // the next line tests.
    const nlohmann::json Root = nlohmann::json::parse(Text, nullptr, false);
    if (Root.is_discarded() || !Root.is_object()) return false;
    // at() throws for a missing key and get() for a wrong type; both end in the one handler below,
    // so the fields need no checks of their own.
    try {
        ServiceStatus S;
        S.ServerPid = Root.at("server_pid").get<int>();
        S.Socket = Root.at("socket").get<std::string>();
        S.Uptime = Root.at("uptime").get<double>();
        S.Connections = Root.at("connections").get<uint32_t>();
        S.PoolBlocks = Root.at("pool_blocks").get<uint64_t>();
        S.PoolBytes = Root.at("pool_bytes").get<uint64_t>();
        S.Descriptors = Root.at("descriptors").get<uint32_t>();
        for (const nlohmann::json& J : Root.at("slots")) {
            SlotEntry E;
            E.Slot = J.at("slot").get<int>();
            E.Claimed = J.at("claimed").get<bool>();
            E.Name = J.at("name").get<std::string>();
            E.Pushes = J.at("pushes").get<uint64_t>();
            if (!J.at("status_word").is_null()) E.StatusWord = J.at("status_word").get<uint32_t>();
            if (!J.at("pid").is_null()) E.Pid = J.at("pid").get<int>();
            // Unlike status_word and pid, this key may be missing altogether, which reads the same
            // as null.
            if (J.contains("heartbeat_age") && !J.at("heartbeat_age").is_null())
                E.HeartbeatAge = J.at("heartbeat_age").get<double>();
            S.Slots.push_back(std::move(E));
        }
        for (const nlohmann::json& J : Root.at("consumers")) {
            ConsumerEntry E;
            E.Pid = J.at("pid").get<int>();
            // A missing pin reads as 0. The default's type also sets the type value() returns, so
            // a plain 0 would narrow the 64-bit handle to int.
            E.Pin = J.value("pin", uint64_t{0});
            E.Format = J.at("format").get<std::string>();
            E.Channel = J.at("channel").get<int>();
            E.Delivered = J.at("delivered").get<uint64_t>();
            E.Dropped = J.at("dropped").get<uint64_t>();
            E.Rate = J.at("rate").get<double>();
            S.Consumers.push_back(std::move(E));
        }
        *Status = std::move(S);
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace host::server
