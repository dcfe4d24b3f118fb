// One copy per user, on a session bus of each test's own (a private dbus-daemon): a later start hands its
// link to the running copy (a process of its own), and is refused while that copy ends or where a copy
// holds the name without answering; without a bus every start runs on its own.
#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/process.hpp"

namespace qv::shell {
namespace {

constexpr const char* kId = "com.quorvatide.app";

// A session bus for the test alone, in DBUS_SESSION_BUS_ADDRESS while it lives.
class PrivateBus {
  public:
    PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) { g_test_dbus_up(bus_); }
    ~PrivateBus() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

  private:
    GTestDBus* bus_;
};

// The running copy: qv_single_instance_peer, whose lines the test reads as they come.
class RunningCopy {
  public:
    RunningCopy() {
        platform::Command cmd;
        cmd.program = QV_SINGLE_INSTANCE_PEER;
        cmd.args = {kId};
        auto spawned = platform::spawn(cmd);
        if (!spawned) throw std::runtime_error(spawned.error());
        child_ = std::move(spawned->child);
        events_ = std::move(spawned->events);
        wait_for("ready");
    }
    ~RunningCopy() {
        child_->close_stdin();
        while (events_->next()) {
        }
    }
    RunningCopy(const RunningCopy&) = delete;
    RunningCopy& operator=(const RunningCopy&) = delete;

    void tell(std::string_view line) { (void)child_->write_stdin(std::string(line) + "\n"); }
    // Reads its output up to the line `line`; false when it ends before that.
    bool wait_for(std::string_view line) {
        for (;;) {
            const auto at = out_.find(std::string(line) + "\n", read_);
            if (at != std::string::npos) {
                read_ = at + line.size() + 1;
                return true;
            }
            auto e = events_->next();
            if (!e || e->kind == platform::ChildEvent::Kind::Terminated) return false;
            if (e->kind == platform::ChildEvent::Kind::Stdout) out_ += e->data;
        }
    }
    // Everything it wrote after the lines waited for so far, once it has ended.
    std::string rest_at_end() {
        child_->close_stdin();
        while (auto e = events_->next())
            if (e->kind == platform::ChildEvent::Kind::Stdout) out_ += e->data;
        return out_.substr(read_);
    }

  private:
    std::shared_ptr<platform::Child> child_;
    std::unique_ptr<platform::EventStream> events_;
    std::string out_;
    std::size_t read_ = 0;
};

// Owns the name from a connection that serves nothing, as a copy does whose loop has ended.
class SilentOwner {
  public:
    SilentOwner() {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
        if (connection_ == nullptr) throw std::runtime_error("no connection to the test's bus");
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", kId, 4U /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        guint32 result = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
        }
        if (result != 1 /* primary owner */) throw std::runtime_error("the name is not ours");
    }
    ~SilentOwner() {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    SilentOwner(const SilentOwner&) = delete;
    SilentOwner& operator=(const SilentOwner&) = delete;

  private:
    GDBusConnection* connection_ = nullptr;
};

const SingleInstance::Handlers kNoHandlers{[](std::string_view) {}, [] {}};

TEST(SingleInstance, ALaterStartHandsItsLinkOrItsShowToTheRunningCopy) {
    const PrivateBus bus;
    RunningCopy running;
    {
        SingleInstance later(kId, kNoHandlers);
        ASSERT_EQ(later.role(), SingleInstance::Role::Later);
        EXPECT_EQ(later.hand_over("quorvatide://import/https://a.example/sub"), 0);
    }
    EXPECT_TRUE(running.wait_for("link quorvatide://import/https://a.example/sub"));
    {
        SingleInstance later(kId, kNoHandlers);
        EXPECT_EQ(later.hand_over(std::nullopt), 0);
    }
    EXPECT_TRUE(running.wait_for("show"));
}

// A copy that has begun to end would drop the link: the start is refused, and nothing reaches the copy.
TEST(SingleInstance, AStartWhileTheRunningCopyEndsIsRefused) {
    const PrivateBus bus;
    RunningCopy running;
    running.tell("ending");
    ASSERT_TRUE(running.wait_for("ending"));
    for (const auto& link :
         {std::optional<std::string>("quorvatide://import/x"), std::optional<std::string>()}) {
        SingleInstance later(kId, kNoHandlers);
        EXPECT_EQ(later.role(), SingleInstance::Role::Refused);
        EXPECT_EQ(later.hand_over(link), 1);
    }
    EXPECT_EQ(running.rest_at_end(), "");
}

// The name held by a copy whose loop no longer answers: the start ends, it never runs beside that copy.
TEST(SingleInstance, AStartBesideACopyThatDoesNotAnswerIsRefused) {
    const PrivateBus bus;
    const SilentOwner owner;
    SingleInstance later(kId, kNoHandlers);
    EXPECT_EQ(later.role(), SingleInstance::Role::Refused);
    EXPECT_EQ(later.hand_over("quorvatide://import/x"), 1);
}

TEST(SingleInstance, WithoutABusEveryStartRunsOnItsOwn) {
    const char* was = std::getenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
    const std::optional<std::string> saved = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);  // NOLINT(concurrency-mt-unsafe)
    {
        const SingleInstance first(kId, kNoHandlers);
        const SingleInstance second(kId, kNoHandlers);
        EXPECT_TRUE(first.primary());
        EXPECT_TRUE(second.primary());
    }
    if (saved)
        setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");  // NOLINT(concurrency-mt-unsafe)
}

}  // namespace
}  // namespace qv::shell
