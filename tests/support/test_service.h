// Starts the local test service for the cloud (tests/service) for a test:
// the test's own certificate authority with a leaf per origin, a generated
// configuration with the accounts and their folders in a temporary folder,
// the service on free ports of 127.0.0.1, and a client for its control
// endpoint (scripted replies, the record of requests, the connections seen).
// The service is stopped when the object goes, and also stops by itself
// when the test process ends without running the destructor.
#pragma once

#include "support/tls_test_ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <strings.h>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velbox::test {

struct service_account {
    std::string token;
    std::string login;
    std::string password;
    std::string uid;
    // The account's disk and trash; folders in the service's directory when empty.
    std::string folder = {};
    std::string trash = {};
    // Further keys of the account's configuration object ("userinfo",
    // "databases", "operations", "default_folders", "blocked", ...).
    Json::Value extra = Json::objectValue;
};

struct service_origin {
    enum class leaf_kind { good, expired, wrong_host };

    std::string name;
    // The service areas it serves; empty: the service's default for the name.
    std::vector<std::string> areas = {};
    bool plain_http = false;
    leaf_kind leaf = leaf_kind::good;
    // The leaf's subject organisation (O), none when empty.
    std::string organisation = {};
    // A chain and key of the test's own instead of the generated leaf.
    std::string cert_file = {};
    std::string key_file = {};
};

struct test_service_options {
    std::vector<service_origin> origins = {{"storage"}, {"rest"}};
    // Empty: one account, "user1".
    std::vector<service_account> accounts = {};
    // Keys merged into the top of the configuration ("pins", ...).
    Json::Value extra = Json::objectValue;
    std::string script = std::string(VB_SOURCE_DIR) + "/tests/service/run_service.py";
    std::string python = "/usr/bin/python3";
};

// The first value of a header in a recorded request; names compared without case.
inline std::string record_header(const Json::Value& request, const std::string& name) {
    for (const auto& h : request["headers"])
        if (::strcasecmp(h[0].asCString(), name.c_str()) == 0)
            return h[1].asString();
    return {};
}

// Lower-case hexadecimal of bytes (digests in the record, random tokens).
inline std::string hex_text(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

inline Json::Value parse_json(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errors))
        throw std::runtime_error("not JSON (" + errors + "): " + text);
    return v;
}

inline std::string write_json(const Json::Value& v) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, v);
}

class test_service {
public:
    struct control_reply {
        int status = 0;
        std::string body;
    };

    explicit test_service(test_service_options options = {}) : options_(std::move(options)) {
        char tmpl[] = "/tmp/vb-service-XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("test_service: mkdtemp failed");
        dir_ = tmpl;
        try {
            make_certificates();
            write_config();
            start();
        } catch (...) {
            stop();
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            throw;
        }
    }

    ~test_service() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    test_service(const test_service&) = delete;
    test_service& operator=(const test_service&) = delete;

    // "https://127.0.0.1:port" (or http) of an origin, followed by `path`.
    std::string url(const std::string& origin, const std::string& path = "",
                    const std::string& host = "127.0.0.1") const {
        return scheme(origin) + "://" + host + ":" + std::to_string(port(origin)) + path;
    }
    std::uint16_t port(const std::string& origin) const { return find(origin).port; }
    const std::string& ca_file() const { return ca_file_; }
    // The settings (environment variables) that point the client at this
    // service for every origin it talks to, the fallback tunnel off.
    std::vector<std::pair<std::string, std::string>> client_environment() const {
        return {{"VELBOX_STORAGE_URL", url("storage")},
                {"VELBOX_PIN_SERVICE_URL", url("storage")},
                {"VELBOX_REST_API_URL", url("rest")},
                {"VELBOX_DATA_SYNC_URL", url("rest")},
                {"VELBOX_TUNNEL_HOST", ""},
                {"VELBOX_CA_FILE", ca_file()},
                {"VELBOX_PUSH_URL", url("push", "/v1/subscribe")},
                {"VELBOX_OAUTH_URL", url("oauth")},
                {"VELBOX_CLICK_HOST", "127.0.0.1:" + std::to_string(port("click"))},
                {"VELBOX_SERVICE_PROBE_URL", url("probe", "/generate_204")},
                {"VELBOX_OUTSIDE_PROBE_URL", url("outside", "/generate_204")}};
    }
    const service_account& account(std::size_t i = 0) const { return options_.accounts.at(i); }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return pid_; }
    tls_test_ca& ca() { return ca_; }
    const tls_test_ca::issued& intermediate() const { return intermediate_; }
    // The generated leaf of an origin (none for plain HTTP or the test's own files).
    const tls_test_ca::issued& leaf(const std::string& origin) const { return find(origin).leaf; }
    std::string log() const { return read_file(dir_ + "/service.log"); }

    // Adds a script (see tests/service/README.md); throws with the service's
    // reason when it refuses it.
    void script(const Json::Value& script) { expect_ok(control("POST", "/scripts", script)); }
    // One scripted reply for a method and path.
    void script(const std::string& method, const std::string& path, const Json::Value& reply) {
        Json::Value s;
        s["method"] = method;
        s["path"] = path;
        s["reply"] = reply;
        script(s);
    }
    Json::Value scripts() { return expect_ok(control("GET", "/scripts"))["scripts"]; }
    // The requests received so far, oldest first; waits (up to the limit)
    // until there are at least `wait_for`.
    Json::Value requests(std::size_t wait_for = 0, int timeout_ms = 10000) {
        return expect_ok(
            control("GET", "/requests?wait=" + std::to_string(wait_for) +
                               "&timeout_ms=" + std::to_string(timeout_ms)))["requests"];
    }
    // The requests received so far, and forgets them.
    Json::Value take_requests() {
        return expect_ok(control("GET", "/requests?clear=1"))["requests"];
    }
    void clear_requests() { expect_ok(control("DELETE", "/requests")); }
    Json::Value connections() { return expect_ok(control("GET", "/connections"))["connections"]; }
    // Waits until the service has seen connection `id` close.
    bool wait_closed(int id, int timeout_ms = 10000) {
        const Json::Value reply =
            expect_ok(control("GET", "/connections?wait_closed=" + std::to_string(id) +
                                         "&timeout_ms=" + std::to_string(timeout_ms)));
        for (const auto& c : reply["connections"])
            if (c["id"].asInt() == id)
                return !c["open"].asBool();
        return false;
    }
    // Drops the scripts, the record and the closed connections.
    void reset() { expect_ok(control("POST", "/reset")); }
    // Approves a device-code login for an account as its user would: the
    // user code given, or every pending one. Returns how many were approved.
    int approve_device(const std::string& user_code = "", int account_index = 0) {
        Json::Value body(Json::objectValue);
        if (!user_code.empty())
            body["user_code"] = user_code;
        body["account"] = account_index;
        return expect_ok(control("POST", "/device/approve", body))["approved"].asInt();
    }

    // The remote index versions issued to an account go back, as when the
    // service restarts: the version a client holds is unknown from now on.
    void forget_index_versions(int account_index = 0) {
        Json::Value body(Json::objectValue);
        body["account"] = account_index;
        expect_ok(control("POST", "/index/forget", body));
    }

    // The push service's subscriptions (tests/service/cloud/push.py). The
    // greetings of the next sessions, one action array each, in order; with
    // `repeat` the last one stays.
    void push_greetings(const Json::Value& greetings, bool repeat = false) {
        Json::Value body;
        body["greetings"] = greetings;
        body["repeat"] = repeat;
        expect_ok(control("POST", "/push/greetings", body));
    }
    // Plays the actions on session `session` (0: the newest open one),
    // waiting for it to be open; returns the session's id.
    int push_actions(const Json::Value& actions, int session = 0, int timeout_ms = 10000) {
        Json::Value body;
        body["actions"] = actions;
        body["timeout_ms"] = timeout_ms;
        if (session)
            body["session"] = session;
        return expect_ok(control("POST", "/push/actions", body))["session"].asInt();
    }
    // The sessions so far, oldest first; waits (up to the limit) until there
    // are at least `wait_for`.
    Json::Value push_sessions(std::size_t wait_for = 0, int timeout_ms = 10000) {
        return expect_ok(control("GET", "/push/sessions?wait=" + std::to_string(wait_for) +
                                            "&timeout_ms=" + std::to_string(timeout_ms)))
            ["sessions"];
    }
    // Waits until session `id` has ended; its record then (null when it has not).
    Json::Value push_session_closed(int id, int timeout_ms = 10000) {
        const Json::Value reply =
            expect_ok(control("GET", "/push/sessions?wait_closed=" + std::to_string(id) +
                                         "&timeout_ms=" + std::to_string(timeout_ms)));
        for (const auto& s : reply["sessions"])
            if (s["id"].asInt() == id && !s["open"].asBool())
                return s;
        return Json::nullValue;
    }

    // The local path of a path below an account's disk root ("a/b.txt").
    std::string disk_path(const std::string& path, std::size_t account_index = 0) const {
        return account(account_index).folder + "/" + path;
    }
    // The bytes of a file on an account's disk; empty when it is missing.
    std::string disk_file(const std::string& path, std::size_t account_index = 0) const {
        return read_file(disk_path(path, account_index));
    }
    // Puts a file on an account's disk behind the service's back, with its folders.
    void put_file(const std::string& path, const std::string& bytes,
                  std::size_t account_index = 0) const {
        const std::filesystem::path p = disk_path(path, account_index);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        if (!out.flush())
            throw std::runtime_error("test_service: cannot write " + p.string());
    }

    // One exchange with the control endpoint.
    control_reply control(const std::string& method, const std::string& target,
                          const Json::Value& body = Json::nullValue, bool with_token = true) {
        const std::string payload = body.isNull() ? "" : write_json(body);
        std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (with_token)
            req += "X-Control-Token: " + control_token_ + "\r\n";
        if (!payload.empty())
            req += "Content-Type: application/json\r\n";
        req += "Content-Length: " + std::to_string(payload.size()) +
               "\r\nConnection: close\r\n\r\n" + payload;
        const std::string raw = exchange(control_port_, req);
        control_reply r;
        if (std::sscanf(raw.c_str(), "HTTP/1.1 %d", &r.status) != 1)
            throw std::runtime_error("test_service: no reply from the control endpoint:\n" + log());
        const auto end = raw.find("\r\n\r\n");
        r.body = end == std::string::npos ? "" : raw.substr(end + 4);
        return r;
    }

private:
    struct origin_state {
        service_origin options;
        tls_test_ca::issued leaf;
        std::string cert, key;
        std::uint16_t port = 0;
    };

    const origin_state& find(const std::string& name) const {
        for (const auto& o : origins_)
            if (o.options.name == name)
                return o;
        throw std::runtime_error("test_service: no origin " + name);
    }
    std::string scheme(const std::string& origin) const {
        return find(origin).options.plain_http ? "http" : "https";
    }

    Json::Value expect_ok(const control_reply& r) {
        if (r.status != 200)
            throw std::runtime_error("test_service: control endpoint answered " +
                                     std::to_string(r.status) + ": " + r.body);
        return parse_json(r.body);
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write_private(const std::string& path, const std::string& text) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("test_service: cannot write " + path);
        const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (::close(fd) != 0 || !ok)
            throw std::runtime_error("test_service: cannot write " + path);
    }
    static std::string random_hex(std::size_t bytes) {
        std::string raw(bytes, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes)) != 1)
            throw std::runtime_error("test_service: no random bytes");
        return hex_text(raw);
    }

    void make_certificates() {
        intermediate_ = ca_.intermediate("velbox test intermediate");
        ca_file_ = dir_ + "/ca.pem";
        tls_test_ca::write_cert(ca_file_, {&ca_.root()});
        for (const auto& o : options_.origins) {
            origin_state s{o, {}, o.cert_file, o.key_file, 0};
            if (!o.plain_http && s.cert.empty()) {
                using kind = service_origin::leaf_kind;
                const bool wrong = o.leaf == kind::wrong_host;
                const long before = o.leaf == kind::expired ? -7200 : -3600;
                const long after = o.leaf == kind::expired ? -3600 : 86400;
                s.leaf = ca_.leaf(wrong ? "other.example" : "localhost",
                                  wrong ? std::vector<std::string>{"other.example"}
                                        : std::vector<std::string>{"localhost", "IP:127.0.0.1"},
                                  intermediate_, before, after, o.organisation);
                s.cert = dir_ + "/" + o.name + ".pem";
                s.key = dir_ + "/" + o.name + ".key";
                tls_test_ca::write_cert(s.cert, {&s.leaf, &intermediate_});
                tls_test_ca::write_key(s.key, s.leaf);
            }
            origins_.push_back(s);
        }
    }

    void write_config() {
        if (options_.accounts.empty())
            options_.accounts.push_back({"token-user1", "user1", "password-user1", "1001"});
        Json::Value config = options_.extra;
        control_token_ = random_hex(16);
        config["control_token"] = control_token_;
        config["origins"] = Json::arrayValue;
        for (const auto& o : origins_) {
            Json::Value v;
            v["name"] = o.options.name;
            v["scheme"] = o.options.plain_http ? "http" : "https";
            if (!o.options.areas.empty()) {
                v["areas"] = Json::arrayValue;
                for (const auto& a : o.options.areas)
                    v["areas"].append(a);
            }
            if (!o.options.plain_http) {
                v["cert"] = o.cert;
                v["key"] = o.key;
            }
            config["origins"].append(v);
        }
        config["accounts"] = Json::arrayValue;
        for (auto& a : options_.accounts) {
            const std::string home = dir_ + "/accounts/" + a.login;
            if (a.folder.empty())
                a.folder = home + "/disk";
            if (a.trash.empty())
                a.trash = home + "/trash";
            std::filesystem::create_directories(a.folder);
            std::filesystem::create_directories(a.trash);
            Json::Value v = a.extra;
            v["token"] = a.token;
            v["login"] = a.login;
            v["password"] = a.password;
            if (!a.uid.empty())
                v["uid"] = a.uid;
            v["folder"] = a.folder;
            v["trash"] = a.trash;
            config["accounts"].append(v);
        }
        // Holds the accounts' secrets and the control token: owner only.
        write_private(dir_ + "/config.json", write_json(config));
    }

    void start() {
        int ready[2], parent[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(parent, O_CLOEXEC) != 0)
            throw std::runtime_error("test_service: pipe failed");
        // The child's ends go to descriptors 3 and 4; copies above both keep
        // one dup2 from overwriting the source of the other.
        const int ready_w = ::fcntl(ready[1], F_DUPFD_CLOEXEC, 5);
        const int parent_r = ::fcntl(parent[0], F_DUPFD_CLOEXEC, 5);
        ::close(ready[1]);
        ::close(parent[0]);
        parent_w_ = parent[1];

        std::vector<std::string> args = {
            options_.python,       "-I",         "-B", options_.script, "--config",
            dir_ + "/config.json", "--ready-fd", "3",  "--parent-fd",   "4"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string log_path = dir_ + "/service.log";
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawn_file_actions_adddup2(&files, ready_w, 3);
        posix_spawn_file_actions_adddup2(&files, parent_r, 4);
        pid_t pid = -1;
        const int r =
            ::posix_spawn(&pid, options_.python.c_str(), &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        ::close(ready_w);
        ::close(parent_r);
        if (r != 0) {
            ::close(ready[0]);
            throw std::runtime_error("test_service: cannot start " + options_.python);
        }
        pid_ = pid;

        const std::string line = read_ready(ready[0]);
        ::close(ready[0]);
        if (line.empty())
            throw std::runtime_error("test_service: the service did not start; its log (" +
                                     log_path + "):\n" + log());
        const Json::Value info = parse_json(line);
        control_port_ = std::uint16_t(info["control"]["port"].asUInt());
        for (auto& o : origins_)
            o.port = std::uint16_t(info["origins"][o.options.name]["port"].asUInt());
    }

    // The ready line, or empty when the service ended (or took too long) first.
    static std::string read_ready(int fd) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return {};
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return {};
            line.append(buf, std::size_t(n));
        }
        return line;
    }

    void stop() {
        if (parent_w_ >= 0) {
            ::close(parent_w_);
            parent_w_ = -1;
        }
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }

    static std::string exchange(std::uint16_t port, const std::string& request) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return {};
        }
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t k =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (k <= 0)
                break;
            sent += std::size_t(k);
        }
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
            if (k <= 0)
                break;
            out.append(buf, std::size_t(k));
        }
        ::close(fd);
        return out;
    }

    test_service_options options_;
    std::string dir_;
    tls_test_ca ca_;
    tls_test_ca::issued intermediate_;
    std::string ca_file_;
    std::vector<origin_state> origins_;
    std::string control_token_;
    std::uint16_t control_port_ = 0;
    int parent_w_ = -1;
    pid_t pid_ = -1;
};

} // namespace velbox::test
