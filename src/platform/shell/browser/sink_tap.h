// A desktop that passes everything to another one and keeps the sink the core attaches, so that
// the browser windows report their facts to the same core as the desktop does.
#pragma once

#include <atomic>
#include <memory>

#include "platform/shell/native.h"

namespace ostrelle::platform::shell::browser {

// Forwards the NativeDesktop calls with arguments and results unchanged, and adds a step of its
// own only in attach(), which records the sink's address. sink() hands that address to code
// outside the wrapped desktop, which has to cope with null before attach() has run. inner()
// reaches the wrapped desktop directly.
class SinkTap final : public NativeDesktop {
public:
    // The desktop must not be null, since the calls dereference it without a test.
    explicit SinkTap(std::shared_ptr<NativeDesktop> desktop) : desktop_(std::move(desktop)) {}

    // Null until the core attached.
    NativeSink* sink() const { return sink_.load(); }
    NativeDesktop& inner() { return *desktop_; }

    void wait() override { desktop_->wait(); }
    void wake() override { desktop_->wake(); }
    void add_tray(const std::string& id, const RgbaImage& icon, const std::string& tooltip, const Menu& menu,
                  bool menu_on_left_click) override {
        desktop_->add_tray(id, icon, tooltip, menu, menu_on_left_click);
    }
    void set_tray_icon(const std::string& id, const RgbaImage& icon) override { desktop_->set_tray_icon(id, icon); }
    void set_tray_tooltip(const std::string& id, const std::string& tooltip) override { desktop_->set_tray_tooltip(id, tooltip); }
    void set_tray_menu(const std::string& id, const Menu& menu) override { desktop_->set_tray_menu(id, menu); }
    void remove_tray(const std::string& id) override { desktop_->remove_tray(id); }
    void popup_menu(const std::string& window_label, NativeWindowHandle owner, const Menu& menu) override {
        desktop_->popup_menu(window_label, owner, menu);
    }
    ShellStatus notify(const std::string& title, const std::string& body) override { return desktop_->notify(title, body); }
    ShellResult<bool> message_dialog(const MessageDialog& dialog) override { return desktop_->message_dialog(dialog); }
    ShellStatus open_url(const std::string& url) override { return desktop_->open_url(url); }
    ShellStatus start_self(const std::vector<std::string>& args) override { return desktop_->start_self(args); }
    void attach(NativeSink& sink) override {
        // Stored before forwarding, so that sink() already answers if the inner desktop reports
        // something while it is being attached.
        sink_.store(&sink);
        desktop_->attach(sink);
    }

private:
    std::shared_ptr<NativeDesktop> desktop_;
    // Atomic, so one thread may read it while another attaches. It does not own the sink, which
    // has to outlive its use through sink().
    std::atomic<NativeSink*> sink_{nullptr};
};

}  // namespace ostrelle::platform::shell::browser
