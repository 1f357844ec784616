#include "platform/shell/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <random>

#ifndef _WIN32
#include "platform/sim/posix_probe.h"
#endif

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

#ifndef _WIN32
namespace probe = platform::sim::probe;

class HeardLaunches {
public:
    SecondaryLaunchFn fn() {
        return [this](LaunchInfo launch) {
            std::lock_guard lock(heard.mutex);
            heard.launches.push_back(std::move(launch));
            heard.cv.notify_all();
        };
    }
    Heard heard;
};

// A peer that sends part of a message and never closes, or a process of another user, must not
// hold up or feed the first instance.
TEST(SingleInstance, OnlyWholeLaunchesOfThisUserAreTaken) {
    const auto key = unique_key();
    socklen_t length = 0;
    const sockaddr_un name = probe::instance_name(key, length);
    HeardLaunches first_heard;
    auto first = acquire_single_instance(key, {{"ostrelle"}, "/"}, first_heard.fn());
    ASSERT_TRUE(first) << first.error();
    ASSERT_NE(*first, nullptr);

    if (probe::running_as_root()) {
        // Refused: closed without the answer.
        EXPECT_EQ(probe::hand_over_as_nobody(name, length, encode_launch({{"ostrelle", "--from-another-user"}, "/"})), 0);
    }
    const int stuck = probe::connect_name(name, length);
    ASSERT_GE(stuck, 0);
    ASSERT_TRUE(probe::send_all(stuck, "{"));

    // Heard in turn, so the launch is the first the instance took. Its own hand-over may give up
    // waiting for the answer meanwhile; what counts is that the launch arrives.
    const LaunchInfo later{{"ostrelle", "--minimized"}, "/home"};
    (void)acquire_single_instance(key, later, [](LaunchInfo) {});
    ASSERT_TRUE(first_heard.heard.wait_for(1));
    probe::close_fd(stuck);
    std::lock_guard lock(first_heard.heard.mutex);
    EXPECT_EQ(first_heard.heard.launches, std::vector<LaunchInfo>{later});
}

// A process that took the name first must not make a launch end silently: of another user it is
// refused outright, of this user it has to take the launch.
TEST(SingleInstance, ASquatterOfTheNameIsAnError) {
    const auto key = unique_key();
    socklen_t length = 0;
    const sockaddr_un name = probe::instance_name(key, length);

    const int squatter = probe::squat_name(name, length);
    ASSERT_GE(squatter, 0);
    auto launch = acquire_single_instance(key, {{"ostrelle"}, "/"}, [](LaunchInfo) {});
    probe::close_fd(squatter);
    ASSERT_FALSE(launch);
    EXPECT_NE(launch.error().find("did not take the launch"), std::string::npos) << launch.error();

    if (!probe::running_as_root()) return;  // another user's squatter needs a second user
    probe::SquatterAsNobody foreign_squatter(name, length);
    ASSERT_TRUE(foreign_squatter.listening());
    auto foreign = acquire_single_instance(key, {{"ostrelle"}, "/"}, [](LaunchInfo) {});
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().find("of another user"), std::string::npos) << foreign.error();
}
#endif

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
