// A lighting state service double on a Unix socket: "/internal/osc" answers
// like the store does (GET reads the state, POST applies a command, refusals
// are plain-text 4xx answers), and every request is recorded.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "osc/command.hpp"
#include "platform/http.hpp"
#include "platform/http_client.hpp"
#include "platform/http_server.hpp"
#include "platform/json.hpp"
#include "platform/unicode.hpp"

namespace osctest {

using namespace lumivar;

// An HTTP server on a Unix socket, serving on a task of its own until the
// object goes away.
class UnixService {
public:
    // UnixService serves an http::Server on a Unix socket from a thread of its own, between
    // construction and destruction, and LightingDouble provides the handler it serves. The handler
    // records every GET or POST under one mutex and decodes a POST body strictly into a command.
    // It applies that command to an in-memory state of master, blackout, armed, revision and
    // recalled cue, then answers with the state as JSON or with a plain-text refusal. The test
    // thread reads the records and waits on a condition variable while requests arrive on the
    // serving thread. If listening fails, the test is marked failed and no thread starts.
    UnixService(const std::string& path, http::Handler handler) : path_(path) {
        http::ServerOptions options;
        options.idleTimeout = std::chrono::seconds(2);
        server_ = std::make_unique<http::Server>(std::move(handler), options);
        auto listener = http::listenUnix(path);
        if (!listener) {
            ADD_FAILURE() << listener.error().message();
            return;
        }
        task_ = std::thread([this, l = std::move(*listener)]() mutable { (void)server_->serve(std::move(l)); });
    }
    // server_ is made before listening, so it exists even when listening failed; the join is
    // guarded for that case, where no thread was started.
    ~UnixService() {
        (void)server_->shutdown(std::chrono::seconds(5));
        if (task_.joinable()) task_.join();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::unique_ptr<http::Server> server_;
    std::thread task_;
};

struct SeenRequest {
    std::string method;
    std::string target;
    std::string host;
    std::string contentType;
    std::string body;
};

class LightingDouble {
public:
    struct Cue {
        std::string id;
        std::string name;
    };

    explicit LightingDouble(std::vector<Cue> cues) : cues_(std::move(cues)) {}

    // The handler captures this, so the double must outlive any server using it.
    http::Handler handler() {
        return [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    }

    void setArmed(bool armed) {
        std::lock_guard<std::mutex> l(mu_);
        armed_ = armed;
    }
    // Returns a copy taken under the lock, so callers may read it while requests keep arriving.
    std::vector<SeenRequest> seen() const {
        std::lock_guard<std::mutex> l(mu_);
        return seen_;
    }
    // The commands received, in order.
    std::vector<osc::oscCommand> commands() const {
        std::lock_guard<std::mutex> l(mu_);
        return commands_;
    }
    // Waits (in real time) until a command satisfies pred.
    bool waitCommand(const std::function<bool(const osc::oscCommand&)>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The predicate runs over every command recorded so far, so one that arrived before the
        // call also counts; false means the limit ran out first.
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, limit, [&] {
            for (const auto& c : commands_) {
                if (pred(c)) return true;
            }
            return false;
        });
    }

private:
    void serve(http::ResponseWriter& w, http::Request& r) {
        if (r.method != "GET" && r.method != "POST") {
            w.header().set("Allow", "GET, POST");
            http::error(w, "Method not allowed", 405);
            return;
        }
        // The body is read before locking, at most 1024 bytes. An unread body is recorded as
        // <unread> and makes a POST fail as invalid.
        auto body = r.readBody(1024);
        std::unique_lock<std::mutex> l(mu_);
        seen_.push_back({r.method, r.target, r.host(), r.headers.get("Content-Type"), body ? *body : "<unread>"});
        cv_.notify_all();
        if (r.method == "POST") {
            auto c = body ? decodeCommand(*body) : std::nullopt;
            if (!c) {
                // The lock is dropped before each answer is written, so writing to the client
                // never blocks the test thread's accessors.
                l.unlock();
                http::error(w, "Invalid OSC command", 400);
                return;
            }
            // The command is recorded before apply runs, so commands() also lists commands that
            // are then refused.
            commands_.push_back(*c);
            cv_.notify_all();
            if (auto refusal = apply(*c)) {
                l.unlock();
                http::error(w, *refusal, 409);
                return;
            }
        }
        std::string out;
        json::Writer j(out);
        j.beginObject();
        j.key("master").number(master_);
        j.key("blackout").boolean(blackout_);
        j.key("armed").boolean(armed_);
        j.key("revision").unsignedInteger(revision_);
        j.key("cues").beginArray();
        for (const auto& c : cues_) {
            j.beginObject();
            j.key("id").string(c.id);
            j.key("name").string(c.name);
            // True only for the cue last recalled, compared ignoring letter case.
            j.key("matches").boolean(text::equalFold(c.id, recalled_));
            j.endObject();
        }
        j.endArray();
        j.endObject();
        out += '\n';
        l.unlock();
        http::writeJSON(w, 200, out);
    }

    // Strict: exactly the three members, nothing after the value.
    static std::optional<osc::oscCommand> decodeCommand(const std::string& body) {
        // Every member must be action, value or cueID with the right type, else the body is
        // refused. A missing member keeps its default, and a repeated one overwrites the earlier
        // one.
        auto doc = json::parse(body);
        if (!doc || !doc->root().isObject()) return std::nullopt;
        osc::oscCommand c;
        for (auto m : doc->root().members()) {
            std::string key = m.key.str();
            if (key == "action" && m.value.isString())
                c.action = m.value.str();
            else if (key == "value" && m.value.asDouble())
                c.value = *m.value.asDouble();
            else if (key == "cueID" && m.value.isString())
                c.cueID = m.value.str();
            else
                return std::nullopt;
        }
        return c;
    }

    // Returns the refusal text that serve sends with 409, or nothing when the command is taken.
    std::optional<std::string> apply(const osc::oscCommand& c) {
        if (c.action == "blackout") {
            // The value is checked before armed_, so a bad value is reported even on a disarmed
            // output; blackout never bumps revision_.
            if (c.value != 0 && c.value != 1) return "Blackout requires 0 or 1";
            if (!armed_) return "Output is disarmed; arm from Lumivar first";
            blackout_ = c.value == 1;
            return std::nullopt;
        }
        if (c.action == "master") {
            // Written negated so that NaN, which fails both comparisons, is refused too.
            if (!(c.value >= 0 && c.value <= 1)) return "Master must be between 0 and 1";
            if (c.value != master_) {
                master_ = c.value;
                ++revision_;
            }
            return std::nullopt;
        }
        if (c.action == "cue") {
            for (const auto& cue : cues_) {
                if (text::equalFold(cue.id, c.cueID)) {
                    // Recalling the already recalled cue leaves revision_ as it was; recalled_
                    // keeps the stored spelling, not the one sent.
                    if (!text::equalFold(recalled_, cue.id)) ++revision_;
                    recalled_ = cue.id;
                    return std::nullopt;
                }
            }
            return "Cue no longer exists; check the OSC mapping";
        }
        return "Unsupported OSC command";
    }

    // Guards every field below, which the serving thread and the test thread share; it is mutable
    // so the const accessors can lock it.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Cue> cues_;
    double master_ = 1;
    bool blackout_ = false;
    bool armed_ = true;
    uint64_t revision_ = 1;
    std::string recalled_;
    std::vector<SeenRequest> seen_;
    std::vector<osc::oscCommand> commands_;
};

}  // namespace osctest
