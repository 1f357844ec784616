#include "platform/shell/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

namespace ostrelle::platform::shell {
namespace {

std::string unique_key() {
    std::random_device random;
    return single_instance_key("com.ostrelle.test", "root-" + std::to_string(random()) + "-" +
                                                        std::to_string(random()));
}

struct Heard {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<LaunchInfo> launches;
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return launches.size() >= count; });
    }
};

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
    auto key = unique_key();
    Heard heard;
    auto first = acquire_single_instance(key, {{"ostrelle.exe"}, "C:\\"}, [&](LaunchInfo launch) {
        std::lock_guard lock(heard.mutex);
        heard.launches.push_back(std::move(launch));
        heard.cv.notify_all();
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(*first, nullptr);

    LaunchInfo second{{"ostrelle.exe", "--minimized", "ünïcode arg"}, "C:\\Users\\user"};
    auto later = acquire_single_instance(key, second, [](LaunchInfo) { FAIL() << "not the first"; });
    ASSERT_TRUE(later) << later.error();
    EXPECT_EQ(*later, nullptr);  // handed over: this launch ends
    ASSERT_TRUE(heard.wait_for(1));
    EXPECT_EQ(heard.launches.at(0), second);

    // Released (as before a restart): the next launch runs as the first.
    (*first)->release();
    auto after = acquire_single_instance(key, {{"ostrelle.exe"}, "/"}, [](LaunchInfo) {});
    ASSERT_TRUE(after) << after.error();
    EXPECT_NE(*after, nullptr);
}

TEST(SingleInstance, KeysAndMessages) {
    EXPECT_EQ(single_instance_key("com.ostrelle.app", ""), "com.ostrelle.app");
    EXPECT_EQ(single_instance_key("com.ostrelle.app", "/tmp/a"), single_instance_key("com.ostrelle.app", "/tmp/a"));
    EXPECT_NE(single_instance_key("com.ostrelle.app", "/tmp/a"), single_instance_key("com.ostrelle.app", "/tmp/b"));
    LaunchInfo launch{{"a", "b c", "\"quoted\""}, "dir"};
    EXPECT_EQ(decode_launch(encode_launch(launch)), launch);
    for (const char* bad : {"", "[]", "{\"args\": [1], \"cwd\": \"x\"}", "{\"args\": []}", "{\"cwd\": \"x\"}"}) {
        EXPECT_FALSE(decode_launch(bad)) << bad;
    }
}

}  // namespace
}  // namespace ostrelle::platform::shell
