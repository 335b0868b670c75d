// What the daemon's tests share: the local test service as the cloud, a
// scratch HOME and TMPDIR, the application's settings pointed at the
// service, an encrypted token file for the service's account, and the
// options of a sync folder. The environment variables are set too, so that
// a daemon process started from the test finds the same service and files.
#pragma once

#include "src/app_settings.h"
#include "src/daemon_client.h"
#include "src/options.h"
#include "src/user_paths.h"

#include "channel_test_util.h"
#include "leaf_test_util.h"
#include "support/test_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velbox::test {

class daemon_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/vbd-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/home");
        std::filesystem::create_directories(root_ + "/tmp");
        std::filesystem::create_directories(sync_dir());
        env("HOME", root_ + "/home");
        env("TMPDIR", root_ + "/tmp");
        env("XDG_CONFIG_HOME", std::nullopt);
        for (const auto& [name, value] : service_.client_environment())
            env(name, value);
        env("VELBOX_USERINFO_PERIOD_MS", "200");
        set_settings(settings_from([](const char* name) -> const char* {
            return std::getenv((std::string("VELBOX_") + name).c_str());
        }));
        ASSERT_TRUE(write_token_file(token_path(), service_.account().token));
        opts_.set("dir", sync_dir(), true, false);
        opts_.set("auth", token_path(), true, false);
        opts_.set("proxy", "no", true, false);
    }
    void TearDown() override {
        set_settings(app_settings());
        // Newest first: a variable set twice gets its first value back.
        while (!env_.empty())
            env_.pop_back();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void env(const std::string& name, const std::optional<std::string>& value) {
        env_.push_back(std::make_unique<scoped_env>(name, value));
    }

    // The velbox program's daemon role for the fixture's folder and token.
    std::vector<std::string> daemon_args() const {
        return {"--no-daemon", "--dir=" + sync_dir(), "--auth=" + token_path(), "--proxy=no"};
    }
    // A daemon of the folder answers.
    bool answers() {
        daemon_client c(sync_dir());
        return c.connect() && c.ping();
    }

    std::string sync_dir() const { return root_ + "/Velbox"; }
    std::string token_path() const { return root_ + "/home/token"; }
    std::string meta(const std::string& name) const { return sync_dir() + "/.sync/" + name; }

    // Every service the daemon talks to, so that none of its traffic leaves
    // the machine.
    static test_service_options service_options() {
        test_service_options o;
        o.origins = {{"storage"}, {"rest"},         {"push"},
                     {"oauth"},   {"click"},        {"probe", {}, true},
                     {"outside", {"probe"}, true}};
        o.extra["oauth"]["device_interval"] = 1;
        return o;
    }
    test_service service_{service_options()};
    std::string root_;
    options opts_;
    std::vector<std::unique_ptr<scoped_env>> env_;
};

} // namespace velbox::test
