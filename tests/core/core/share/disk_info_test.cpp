#include "rest_fixture.h"
#include "rest_access.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace velbox::core::detail::test {
namespace {

using rest_access = rest_test_access;

class DiskInfoTest : public rest_fixture {
protected:
    DiskInfoTest() {
        char tmpl[] = "/tmp/vb-disk-info-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~DiskInfoTest() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::shared_ptr<disk_info_impl> make() {
        disk_info_options o;
        o.clock = manual();
        return std::static_pointer_cast<disk_info_impl>(
            make_disk_info(stub(token()), pool.get_io_service(), o));
    }
    // An update whose callback counts into `loaded`.
    void update(disk_info& info) {
        info.update([this](const std::shared_ptr<disk_info>& d) { loaded.put(d.get()); });
    }
    std::size_t gets() {
        std::size_t n = 0;
        for (const auto& r : service.requests())
            n += r["path"].asString() == "/v1/disk";
        return n;
    }
    // The answers of every accessor, one text.
    static std::string answers(disk_info& d) {
        std::ostringstream s;
        auto put = [&](const char* name, const auto& v) {
            s << name << "=";
            if (v)
                s << *v;
            else
                s << "-";
            s << " ";
        };
        put("login", d.login());
        put("trash", d.trash_size());
        put("total", d.total_space());
        put("used", d.used_space());
        put("max", d.max_file_size());
        put("paid", d.is_paid());
        put("unlimited", d.unlimited_autoupload_enabled());
        put("apps", d.applications_folder());
        put("downloads", d.downloads_folder());
        put("photos", d.photostream_folder());
        put("shots", d.screenshots_folder());
        return s.str();
    }
    static std::string read(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void write(const std::string& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::string dir;
    inbox<disk_info*> loaded;
};

const char nothing[] = "login=- trash=- total=- used=- max=- paid=- unlimited=- apps=- "
                       "downloads=- photos=- shots=- ";

TEST_F(DiskInfoTest, MembersConvertOnlyWhenTheirWholeTextDoes) {
    struct row {
        const char* body;
        const char* expected;
    } rows[] = {
        {R"({"login": "ann", "trash_size": 5, "total_space": 10737418240, "used_space": " 42 ",
             "max_file_size": -1, "is_paid": true, "unlimited_autoupload_enabled": false,
             "system_folders": {"applications": "disk:/Apps", "downloads": "disk:/Down loads",
                                "photostream": "disk:/Camera", "screenshots": "disk:/Shots"}})",
         "login=ann trash=5 total=10737418240 used=42 max=-1 paid=1 unlimited=0 apps=disk:/Apps "
         "downloads=disk:/Down loads photos=disk:/Camera shots=disk:/Shots "},
        {R"({"total_space": "12ab", "used_space": 1.5, "trash_size": "0x10", "is_paid": 1,
             "unlimited_autoupload_enabled": "yes", "max_file_size": "99999999999999999999",
             "system_folders": {"downloads": "disk:/D"}})",
         "login=- trash=- total=- used=- max=- paid=1 unlimited=- apps=- downloads=disk:/D "
         "photos=- shots=- "},
        {R"({"is_paid": "0", "unlimited_autoupload_enabled": " true ", "system_folders": "none"})",
         "login=- trash=- total=- used=- max=- paid=0 unlimited=1 apps=- downloads=- photos=- "
         "shots=- "},
        {R"({"is_paid": "True", "unlimited_autoupload_enabled": 2})", nothing},
    };
    auto info = make();
    EXPECT_EQ(answers(*info), nothing); // before the first GET
    std::size_t n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.body);
        Json::Value reply;
        reply["body"] = r.body;
        script_get("/v1/disk", reply);
        update(*info);
        ASSERT_TRUE(loaded.wait_for(++n));
        EXPECT_EQ(loaded.items().back(), info.get());
        EXPECT_EQ(answers(*info), r.expected);
        clock.advance(pt::seconds(5));
    }
}

TEST_F(DiskInfoTest, UpdatesWithinFiveSecondsFoldIntoOneDelayedGet) {
    auto info = make();
    inbox<int> published;
    info->connect([&](const std::shared_ptr<disk_info>&) { published.put(1); });
    update(*info);
    ASSERT_TRUE(loaded.wait_for(1));
    ASSERT_TRUE(published.wait_for(1));
    EXPECT_EQ(info->login(), std::optional<std::string>("user1"));

    clock.advance(pt::milliseconds(2500));
    update(*info); // answered with what is stored, refreshed 3 s later
    ASSERT_TRUE(loaded.wait_for(2));
    EXPECT_TRUE(rest_access::waiting(*info));
    ASSERT_EQ(armed_waits().size(), 1u);
    EXPECT_EQ(armed_waits()[0], pt::seconds(3));
    update(*info); // the wait is there: no second one
    ASSERT_TRUE(loaded.wait_for(3));
    EXPECT_EQ(armed_waits().size(), 1u);
    EXPECT_EQ(gets(), 1u);

    clock.advance(pt::seconds(3));
    EXPECT_EQ(service.requests(2).size(), 2u);
    ASSERT_TRUE(published.wait_for(2));
    EXPECT_FALSE(rest_access::waiting(*info));
    settle();
    EXPECT_EQ(loaded.size(), 3u); // the delayed GET has no callback

    // Stopped: answers only, nothing is sent or armed.
    clock.advance(pt::seconds(10));
    info->stop();
    update(*info);
    ASSERT_TRUE(loaded.wait_for(4));
    EXPECT_EQ(gets(), 2u);
    EXPECT_EQ(armed_waits().size(), 1u);
}

TEST_F(DiskInfoTest, AFailedGetKeepsTheReplyAndABusyOneComesBackInASecond) {
    auto info = make();
    update(*info);
    ASSERT_TRUE(loaded.wait_for(1));
    const std::string before = answers(*info);

    clock.advance(pt::seconds(5));
    script_get("/v1/disk", parse_json(R"({"status": 500, "body": "{\"login\": \"other\"}"})"));
    update(*info);
    ASSERT_TRUE(eventually([&] { return gets() == 2; }));
    clock.advance(pt::seconds(5));
    // Whatever the REST client sends again, the last 429 is the answer.
    service.reset();
    script_get("/v1/disk", parse_json(R"({"status": 429, "headers": {"Retry-After": "0"}})"), true);
    update(*info);
    ASSERT_TRUE(armed(1));
    EXPECT_EQ(armed_waits()[0], pt::seconds(1));
    EXPECT_EQ(gets(), 100u);
    EXPECT_EQ(answers(*info), before);
    EXPECT_EQ(loaded.size(), 1u);

    service.reset();
    Json::Value fresh;
    fresh["body"] = R"({"login": "fresh"})";
    script_get("/v1/disk", fresh);
    // The refresh a second later still waits out the spacing of the GETs.
    clock.advance(pt::seconds(5));
    ASSERT_TRUE(eventually([&] { return info->login() == std::optional<std::string>("fresh"); }));
    EXPECT_EQ(loaded.size(), 1u);
}

TEST_F(DiskInfoTest, CancellingAGetDropsItsCallback) {
    auto info = make();
    script_get("/v1/disk", parse_json(R"({"silence": true})"));
    update(*info);
    service.requests(1);
    info->cancel_update();
    clock.advance(pt::seconds(5));
    update(*info); // a new GET after the spacing
    ASSERT_TRUE(loaded.wait_for(1));
    EXPECT_EQ(gets(), 2u);
    settle();
    EXPECT_EQ(loaded.size(), 1u);
    EXPECT_FALSE(make_disk_info(nullptr, pool.get_io_service()));
}

TEST_F(DiskInfoTest, TheCacheKeepsTheReplyForAnotherObject) {
    auto info = make();
    Json::Value reply;
    reply["body"] = R"({"login": "ann", "total_space": 7, "is_paid": false,
                        "system_folders": {"downloads": "disk:/D\r\nx"}})";
    script_get("/v1/disk", reply);
    update(*info);
    ASSERT_TRUE(loaded.wait_for(1));
    const std::string file = dir + "/disk_info";
    write(file, "old");
    ::chmod(file.c_str(), 0644);
    info->save(file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The replaced file's permission bits stay.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    const std::string bytes = read(file);
    EXPECT_NE(bytes.find("serialization::archive"), std::string::npos);
    // One line of JSON: the reply's own line breaks are escaped, the
    // writer's are gone.
    EXPECT_NE(bytes.find(R"({"login":"ann","total_space":"7")"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find('\n'), std::string::npos);

    auto other = make();
    other->load(file);
    EXPECT_EQ(answers(*other), answers(*info));
    EXPECT_EQ(other->downloads_folder(), std::optional<std::string>("disk:/D\r\nx"));
    // Nothing is left beside it, and a folder that is not there takes nothing.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    info->save(dir + "/missing/disk_info");
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
}

TEST_F(DiskInfoTest, ACorruptHeaderLeavesTheReplyAndABadStringEmptiesIt) {
    auto info = make();
    Json::Value reply;
    reply["body"] = R"({"login": "ann"})";
    script_get("/v1/disk", reply);
    update(*info);
    ASSERT_TRUE(loaded.wait_for(1));
    const std::string good_file = dir + "/good";
    info->save(good_file);
    const std::string good = read(good_file);
    const auto text = good.find(R"({"login":"ann"})");
    ASSERT_NE(text, std::string::npos);
    ASSERT_GE(text, 8u);

    std::string huge = good;
    for (int i = 0; i < 8; ++i)
        huge[text - 8 + i] = i == 7 ? '\x7f' : '\xff';
    std::string not_json = good;
    not_json[text] = 'x';
    struct row {
        const char* name;
        std::string bytes;
        bool kept;
    } rows[] = {
        {"garbage", "definitely not an archive", true},
        {"empty", "", true},
        {"cut in the header", good.substr(0, 20), true},
        {"cut in the string", good.substr(0, text + 3), false},
        {"a string longer than the file", huge, false},
        {"a string that is not JSON", not_json, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto target = make();
        boost::property_tree::ptree kept;
        kept.put("login", "kept");
        rest_access::set_reply(*target, kept);
        const std::string file = dir + "/bad";
        write(file, r.bytes);
        target->load(file);
        EXPECT_EQ(target->login(), r.kept ? std::optional<std::string>("kept") : std::nullopt);
        if (!r.kept)
            EXPECT_EQ(answers(*target), nothing);
    }
    auto target = make();
    target->load(dir + "/no such file");
    EXPECT_EQ(answers(*target), nothing);
    target->load(good_file);
    EXPECT_EQ(target->login(), std::optional<std::string>("ann"));
}

} // namespace
} // namespace velbox::core::detail::test
