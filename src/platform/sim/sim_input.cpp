/*
 * Simulates the input side of a Windows desktop: low-level hooks, message loops, key state,
 * keyboard layouts and hotkeys. A press or release becomes an event, which dispatch_key or
 * dispatch_mouse offers to the hooks; each hook runs on the thread that installed it, through that
 * thread's message_loop. Only an event that no hook swallows changes the key state and is recorded
 * as received. mutex_ guards the shared state and changed_ announces changes to it, while
 * dispatch_mutex_ lets one event through at a time. Hook procedures run without mutex_ but with
 * dispatch_mutex_ held, so they may query the state but must not dispatch input themselves.
 */
#include "platform/sim/sim_input.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

namespace {

struct Mapping {
    std::uint16_t scan_code;  // 0xE0-prefixed for extended keys
    std::uint8_t vk;
};

// The US layout's answers to MAPVK_VSC_TO_VK_EX: left and right modifiers apart, the keypad's
// keys mapping to the editing and arrow keys they share a position with.
constexpr Mapping kUsLayout[] = {
    {0x01, 0x1B},   {0x02, 0x31},   {0x03, 0x32},   {0x04, 0x33},   {0x05, 0x34},   {0x06, 0x35},
    {0x07, 0x36},   {0x08, 0x37},   {0x09, 0x38},   {0x0A, 0x39},   {0x0B, 0x30},   {0x0C, 0xBD},
    {0x0D, 0xBB},   {0x0E, 0x08},   {0x0F, 0x09},   {0x10, 0x51},   {0x11, 0x57},   {0x12, 0x45},
    {0x13, 0x52},   {0x14, 0x54},   {0x15, 0x59},   {0x16, 0x55},   {0x17, 0x49},   {0x18, 0x4F},
    {0x19, 0x50},   {0x1A, 0xDB},   {0x1B, 0xDD},   {0x1C, 0x0D},   {0x1D, 0xA2},   {0x1E, 0x41},
    {0x1F, 0x53},   {0x20, 0x44},   {0x21, 0x46},   {0x22, 0x47},   {0x23, 0x48},   {0x24, 0x4A},
    {0x25, 0x4B},   {0x26, 0x4C},   {0x27, 0xBA},   {0x28, 0xDE},   {0x29, 0xC0},   {0x2A, 0xA0},
    {0x2B, 0xDC},   {0x2C, 0x5A},   {0x2D, 0x58},   {0x2E, 0x43},   {0x2F, 0x56},   {0x30, 0x42},
    {0x31, 0x4E},   {0x32, 0x4D},   {0x33, 0xBC},   {0x34, 0xBE},   {0x35, 0xBF},   {0x36, 0xA1},
    {0x37, 0x6A},   {0x38, 0xA4},   {0x39, 0x20},   {0x3A, 0x14},   {0x3B, 0x70},   {0x3C, 0x71},
    {0x3D, 0x72},   {0x3E, 0x73},   {0x3F, 0x74},   {0x40, 0x75},   {0x41, 0x76},   {0x42, 0x77},
    {0x43, 0x78},   {0x44, 0x79},   {0x45, 0x90},   {0x46, 0x91},   {0x47, 0x24},   {0x48, 0x26},
    {0x49, 0x21},   {0x4A, 0x6D},   {0x4B, 0x25},   {0x4C, 0x0C},   {0x4D, 0x27},   {0x4E, 0x6B},
    {0x4F, 0x23},   {0x50, 0x28},   {0x51, 0x22},   {0x52, 0x2D},   {0x53, 0x2E},   {0x56, 0xE2},
    {0x57, 0x7A},   {0x58, 0x7B},   {0x64, 0x7C},   {0x65, 0x7D},   {0x66, 0x7E},   {0x67, 0x7F},
    {0x68, 0x80},   {0x69, 0x81},   {0x6A, 0x82},   {0x6B, 0x83},   {0x6C, 0x84},   {0x6D, 0x85},
    {0x6E, 0x86},   {0x76, 0x87},   {0xE01C, 0x0D}, {0xE01D, 0xA3}, {0xE035, 0x6F}, {0xE037, 0x2C},
    {0xE038, 0xA5}, {0xE047, 0x24}, {0xE048, 0x26}, {0xE049, 0x21}, {0xE04B, 0x25}, {0xE04D, 0x27},
    {0xE04F, 0x23}, {0xE050, 0x28}, {0xE051, 0x22}, {0xE052, 0x2D}, {0xE053, 0x2E}, {0xE05B, 0x5B},
    {0xE05C, 0x5C}, {0xE05D, 0x5D},
};

// The keypad's virtual keys with Num Lock on, by scan code.
constexpr Mapping kKeypadWithNumLock[] = {
    {0x47, 0x67}, {0x48, 0x68}, {0x49, 0x69}, {0x4B, 0x64}, {0x4C, 0x65}, {0x4D, 0x66},
    {0x4F, 0x61}, {0x50, 0x62}, {0x51, 0x63}, {0x52, 0x60}, {0x53, 0x6E},
};

// The bit that marks an extended key in the numbers press_key and release_key take: 0x11D is scan
// code 0x1D with the extended prefix, which the US layout maps to 0xA3, while plain 0x1D gives
// 0xA2.
constexpr std::uint16_t kExtendedKey = 0x100;
// Pause and Num Lock share this scan code in hook events and differ in the extended flag.
// key_event tells them apart itself, because the layout table maps plain 0x45 to Num Lock and has
// no extended entry for it.
constexpr std::uint32_t kPauseScan = 0x45;
constexpr std::uint32_t kVkPause = 0x13;
constexpr std::uint32_t kVkNumLock = vk::num_lock;

// Plain codes take the first 256 slots and extended ones the next 256: 0x1C lands at 28 and 0xE01C
// at 284. Any other prefix would fall among the plain codes, so codes from callers go through
// valid_scan_code first.
std::size_t table_index(std::uint32_t scan_code) {
    const bool extended = (scan_code & 0xFF00) == extended_scan_prefix;
    return (scan_code & 0xFF) + (extended ? 256 : 0);
}

bool valid_scan_code(std::uint32_t scan_code) {
    return (scan_code & 0xFF00) == 0 || (scan_code & 0xFF00) == extended_scan_prefix;
}

// Each layout made by with() takes the next id, 0xF0010409 and then 0xF0020409, so the low word
// stays 0x0409. The ids must differ because layouts are looked up by id alone; the atomic allows
// layouts to be made on several threads.
std::atomic<KeyboardLayout> next_layout_id{0xF0010409};

// The button a mouse message names, as a virtual key; 0 for other messages.
std::uint32_t message_button_vk(const MouseHookEvent& event) {
    switch (event.message) {
        case input_message::left_button_down:
        case input_message::left_button_up:
            return vk::left_button;
        case input_message::right_button_down:
        case input_message::right_button_up:
            return vk::right_button;
        case input_message::middle_button_down:
        case input_message::middle_button_up:
            return vk::middle_button;
        case input_message::x_button_down:
        case input_message::x_button_up: {
            // The high word of mouse_data says which X button it was, the counterpart of the shift
            // in button_event.
            const auto which = static_cast<std::uint16_t>(event.mouse_data >> 16);
            if (which == x_button_1) return vk::x_button_1;
            if (which == x_button_2) return vk::x_button_2;
            return 0;
        }
        default:
            return 0;
    }
}

// Whatever is not listed counts as down, so a mouse message must first be known to name a button;
// dispatch_mouse checks that with message_button_vk.
bool is_up_message(std::uint32_t message) {
    return message == input_message::key_up || message == input_message::sys_key_up ||
           message == input_message::left_button_up || message == input_message::right_button_up ||
           message == input_message::middle_button_up || message == input_message::x_button_up;
}

}  // namespace

SimKeyboardLayout SimKeyboardLayout::us() {
    SimKeyboardLayout layout;
    for (const Mapping& m : kUsLayout) layout.table_[table_index(m.scan_code)] = m.vk;
    return layout;
}

// Leaves this layout as it is and answers a changed copy. The copy gets a new id even when the
// scan code is invalid and no entry changes; only the low 8 bits of `vk` are stored.
SimKeyboardLayout SimKeyboardLayout::with(std::uint32_t scan_code, std::uint32_t vk) const {
    SimKeyboardLayout copy = *this;
    copy.id_ = next_layout_id.fetch_add(0x10000);
    if (valid_scan_code(scan_code)) copy.table_[table_index(scan_code)] = static_cast<std::uint8_t>(vk);
    return copy;
}

// An invalid prefix answers 0, the same value that means no translation.
std::uint32_t SimKeyboardLayout::to_vk(std::uint32_t scan_code) const {
    if (!valid_scan_code(scan_code)) return 0;
    return table_[table_index(scan_code)];
}

// A hook procedure to be run on its owner's thread, and its answer.
struct SimInput::Call {
    // The pointers refer to objects of the dispatching thread, which stay alive because call_hook
    // does not return before `done` is set. One of `key` and `mouse` is set, and a non-null `key`
    // selects the keyboard procedure.
    const Hook* hook = nullptr;
    const KeyboardHookEvent* key = nullptr;
    const MouseHookEvent* mouse = nullptr;
    // Stands as the answer when the owner's loop ends before running the call.
    HookVerdict verdict = HookVerdict::Pass;
    bool done = false;
};

// A thread's message queue: hook calls, and the quit message.
struct SimInput::Queue {
    std::deque<Call*> calls;
    // Stays set until a loop takes it, so a loop started after the request ends at once.
    bool quit = false;
    bool pumping = false;
    bool ended = false;  // its loop ran and ended: its hooks no longer answer
};

SimInput::SimInput(Faults& faults) : faults_(faults) {}

SimInput::~SimInput() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The loops use mutex_ and changed_, so they must all have left before the members are
    // destroyed.
    for (auto& [thread, queue] : queues_) queue->quit = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return loops_running_ == 0; });
    // Threads whose loop ended remove their hooks next; give them a moment to leave the desktop.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] {
        // Only hooks whose owner's loop has ended count here; a hook from a thread that never ran
        // a loop does not hold up the destructor.
        return std::none_of(hooks_.begin(), hooks_.end(), [&](const Hook& h) {
            auto it = queues_.find(h.owner);
            return it != queues_.end() && it->second->ended;
        });
    });
}

ModuleHandle SimInput::module_handle() {
    if (faults_.take(kModuleHandle)) return 0;
    return kModule;
}

SystemResult<HookHandle> SimInput::install_keyboard_hook(KeyboardHookProc proc, ModuleHandle) {
    if (auto code = faults_.take(kInstallKeyboardHook)) return errors::failure(*code);
    return install(true, proc, nullptr);
}

SystemResult<HookHandle> SimInput::install_mouse_hook(MouseHookProc proc, ModuleHandle) {
    if (auto code = faults_.take(kInstallMouseHook)) return errors::failure(*code);
    return install(false, nullptr, proc);
}

SystemResult<HookHandle> SimInput::install(bool keyboard, KeyboardHookProc keyboard_proc, MouseHookProc mouse_proc) {
    // Refused here because the procedure is later called without a null check.
    if (keyboard ? keyboard_proc == nullptr : mouse_proc == nullptr) {
        return errors::failure(errors::kInvalidParameter);
    }
    const auto self = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(mutex_);
    // A thread may hold one hook of each kind; a second of the same kind is refused, while other
    // threads can still add theirs.
    const bool taken = std::any_of(hooks_.begin(), hooks_.end(),
                                   [&](const Hook& h) { return h.owner == self && h.keyboard == keyboard; });
    if (taken) return errors::failure(errors::kAlreadyRegistered);
    Hook hook{next_handle_++, keyboard, keyboard_proc, mouse_proc, self};
    hooks_.push_back(hook);
    // Creates the queue now, so that a quit request reaches this thread even before it enters
    // message_loop.
    queue_of(self);
    // Wakes await_hook_count.
    changed_.notify_all();
    return hook.handle;
}

// Any thread may remove a hook by its handle. An event already on its way works on a copy of the
// chain, so the removed hook can still be called for that event.
SystemStatus SimInput::remove_hook(HookHandle hook) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = std::find_if(hooks_.begin(), hooks_.end(), [&](const Hook& h) { return h.handle == hook; });
    if (it == hooks_.end()) return errors::failure(errors::kInvalidHandle);
    hooks_.erase(it);
    changed_.notify_all();
    return {};
}

// The caller must hold mutex_. The queue is created on first use, whether by its own thread or by
// one that wants to reach it.
std::shared_ptr<SimInput::Queue> SimInput::queue_of(std::thread::id thread) {
    auto& queue = queues_[thread];
    if (!queue) queue = std::make_shared<Queue>();
    return queue;
}

void SimInput::message_loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto queue = queue_of(std::this_thread::get_id());
    queue->pumping = true;
    // Cleared so that a thread can run a second loop and have its hooks answer again.
    queue->ended = false;
    ++loops_running_;
    for (;;) {
        changed_.wait(lock, [&] { return queue->quit || !queue->calls.empty(); });
        // Quit goes before waiting calls; those are released below without being run.
        if (queue->quit) break;
        Call* call = queue->calls.front();
        queue->calls.pop_front();
        // The procedure runs unlocked, so it can ask for key state or remove its hook without
        // deadlocking on mutex_.
        lock.unlock();
        const HookVerdict verdict =
            call->key != nullptr ? call->hook->keyboard_proc(*call->key) : call->hook->mouse_proc(*call->mouse);
        lock.lock();
        call->verdict = verdict;
        call->done = true;
        // All waiters share changed_, so everyone is woken and the sender of this call finds its
        // own `done`.
        changed_.notify_all();
    }
    queue->quit = false;  // the quit message is taken
    queue->pumping = false;
    queue->ended = true;
    // Without this the sending threads would wait for ever. The queue is emptied under the same
    // lock, because the calls live on those threads' stacks and vanish once they go on.
    for (Call* call : queue->calls) call->done = true;  // unanswered: passed on
    queue->calls.clear();
    --loops_running_;
    changed_.notify_all();
}

HookVerdict SimInput::call_hook(const Hook& hook, const KeyboardHookEvent* key, const MouseHookEvent* mouse) {
    // A thread that dispatches to its own hook calls it directly; queued, it would wait for a loop
    // it is not running at that moment.
    if (hook.owner == std::this_thread::get_id()) {
        return key != nullptr ? hook.keyboard_proc(*key) : hook.mouse_proc(*mouse);
    }
    Call call{&hook, key, mouse};
    std::unique_lock<std::mutex> lock(mutex_);
    const auto queue = queue_of(hook.owner);
    // A thread that no longer runs its loop does not answer; the system passes its hooks by.
    if (queue->ended) return HookVerdict::Pass;
    // If the owner has not entered its loop yet, the call stays queued and this thread waits until
    // the loop starts and answers it.
    queue->calls.push_back(&call);
    changed_.notify_all();
    changed_.wait(lock, [&] { return call.done; });
    return call.verdict;
}

HookVerdict SimInput::run_hooks(bool keyboard, const KeyboardHookEvent* key, const MouseHookEvent* mouse) {
    // Copied so that mutex_ is free while the hooks run; the copies also keep the Hook pointers in
    // each Call valid if hooks_ changes meanwhile.
    std::vector<Hook> chain;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The newest hook is asked first, as in a Windows hook chain, and the first Swallow keeps
        // the event from the older ones.
        for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
            if (it->keyboard == keyboard) chain.push_back(*it);
        }
    }
    for (const Hook& hook : chain) {
        if (call_hook(hook, key, mouse) == HookVerdict::Swallow) return HookVerdict::Swallow;
    }
    return HookVerdict::Pass;
}

HookVerdict SimInput::dispatch_key(const KeyboardHookEvent& event) {
    std::lock_guard<std::mutex> serial(dispatch_mutex_);
    // The hooks run before any state changes, so during a key press async_key_state still shows
    // that key as it was before. A swallowed event leaves no trace in the key state, Num Lock or
    // received_.
    if (run_hooks(true, &event, nullptr) == HookVerdict::Swallow) return HookVerdict::Swallow;
    std::lock_guard<std::mutex> g(mutex_);
    const bool up = is_up_message(event.message);
    // Toggles only when the key goes from up to down, so repeated presses without a release count
    // once. It must come before set_down, which would make the key look held already.
    if (event.vk_code == kVkNumLock && !up && !is_down(kVkNumLock)) num_lock_ = !num_lock_;
    set_down(event.vk_code, !up);
    received_.push_back(SimReceived{true, event, {}});
    return HookVerdict::Pass;
}

HookVerdict SimInput::dispatch_mouse(const MouseHookEvent& event) {
    std::lock_guard<std::mutex> serial(dispatch_mutex_);
    if (run_hooks(false, nullptr, &event) == HookVerdict::Swallow) return HookVerdict::Swallow;
    std::lock_guard<std::mutex> g(mutex_);
    // Messages that name no button, such as a move, are recorded but leave the key state alone.
    if (const std::uint32_t button = message_button_vk(event); button != 0) {
        set_down(button, !is_up_message(event.message));
    }
    received_.push_back(SimReceived{false, {}, event});
    return HookVerdict::Pass;
}

// Builds the event from the state before the key acts. mutex_ is released on return, before
// dispatching, since dispatch_key takes it again.
KeyboardHookEvent SimInput::key_event(std::uint16_t key, bool up, SimKeyOptions options) const {
    std::lock_guard<std::mutex> g(mutex_);
    const bool extended = (key & kExtendedKey) != 0;
    const std::uint32_t low = key & 0xFF;
    std::uint32_t vk_code = foreground_layout_.to_vk(low | (extended ? extended_scan_prefix : 0));
    if (low == kPauseScan) vk_code = extended ? kVkNumLock : kVkPause;
    // With Num Lock on, key 0x47 gives 0x67 instead of 0x24; its extended twin 0x147 gives 0x24
    // either way.
    if (!extended && num_lock_) {
        for (const Mapping& m : kKeypadWithNumLock) {
            if (m.scan_code == low) vk_code = m.vk;
        }
    }
    const bool is_alt = vk_code == vk::left_menu || vk_code == vk::right_menu;
    // The two Alt keys are looked at separately, so that releasing one while the other is held
    // still counts as Alt held.
    const bool other_alt_down = (vk_code != vk::left_menu && is_down(vk::left_menu)) ||
                                (vk_code != vk::right_menu && is_down(vk::right_menu));
    // Pressing Alt alone gives a system key-down with the alt flag; releasing it, with the other
    // Alt up, gives a plain key-up without the flag. Releasing another key while Alt is held gives
    // a system key-up.
    const bool alt_held = other_alt_down || (is_alt && !up);
    // F10 sends system messages even without Alt, but then without the alt flag.
    const bool system = alt_held || vk_code == vk::f10;

    KeyboardHookEvent event;
    if (up) {
        event.message = system ? input_message::sys_key_up : input_message::key_up;
    } else {
        event.message = system ? input_message::sys_key_down : input_message::key_down;
    }
    event.vk_code = vk_code;
    // The scan code goes without its prefix, as in a low-level hook's event; only the flag tells
    // an extended key apart.
    event.scan_code = low;
    event.flags = (extended ? key_flag::extended : 0) | (options.injected ? key_flag::injected : 0) |
                  (alt_held ? key_flag::alt_down : 0) | (up ? key_flag::up : 0);
    return event;
}

// Takes no lock, since the event depends on the arguments alone.
MouseHookEvent SimInput::button_event(SimButton button, bool up, SimKeyOptions options) const {
    MouseHookEvent event;
    event.flags = options.injected ? mouse_flag_injected : 0;
    switch (button) {
        case SimButton::Left:
            event.message = up ? input_message::left_button_up : input_message::left_button_down;
            break;
        case SimButton::Right:
            event.message = up ? input_message::right_button_up : input_message::right_button_down;
            break;
        case SimButton::Middle:
            event.message = up ? input_message::middle_button_up : input_message::middle_button_down;
            break;
        case SimButton::X1:
        case SimButton::X2:
            event.message = up ? input_message::x_button_up : input_message::x_button_down;
            event.mouse_data = static_cast<std::uint32_t>(button == SimButton::X1 ? x_button_1 : x_button_2) << 16;
            break;
    }
    return event;
}

// Nothing requires a release in between: calling it again sends another key-down, as a held key's
// repeat does.
HookVerdict SimInput::press_key(std::uint16_t key, SimKeyOptions options) {
    return dispatch_key(key_event(key, false, options));
}

HookVerdict SimInput::release_key(std::uint16_t key, SimKeyOptions options) {
    return dispatch_key(key_event(key, true, options));
}

HookVerdict SimInput::press_button(SimButton button, SimKeyOptions options) {
    return dispatch_mouse(button_event(button, false, options));
}

HookVerdict SimInput::release_button(SimButton button, SimKeyOptions options) {
    return dispatch_mouse(button_event(button, true, options));
}

// The caller must hold mutex_. Code 0, a key without translation, and codes above 0xFF are
// ignored.
void SimInput::set_down(std::uint32_t vk_code, bool down) {
    if (vk_code == 0 || vk_code > 0xFF) return;
    down_[vk_code] = down;
    // The side-neutral modifiers are worked out again from both sides on each change: with both
    // Shift keys down, releasing the left one leaves vk::shift down. Setting vk::shift itself has
    // no lasting effect, as these lines overwrite it.
    down_[vk::shift] = down_[vk::left_shift] || down_[vk::right_shift];
    down_[vk::control] = down_[vk::left_control] || down_[vk::right_control];
    down_[vk::menu] = down_[vk::left_menu] || down_[vk::right_menu];
}

// Takes no lock of its own, because callers already hold mutex_, which is not recursive.
bool SimInput::is_down(std::uint32_t vk_code) const {
    return vk_code <= 0xFF && down_[vk_code];
}

std::uint16_t SimInput::async_key_state(std::uint32_t vk_code) {
    std::lock_guard<std::mutex> g(mutex_);
    return is_down(vk_code) ? key_state_down : 0;
}

// Changes the state directly: no event reaches the hooks and nothing is recorded.
void SimInput::set_num_lock(bool on) {
    std::lock_guard<std::mutex> g(mutex_);
    num_lock_ = on;
}

bool SimInput::num_lock() const {
    std::lock_guard<std::mutex> g(mutex_);
    return num_lock_;
}

WindowHandle SimInput::foreground_window() {
    std::lock_guard<std::mutex> g(mutex_);
    // Counts the lookup even when no window is present.
    ++foreground_lookups_;
    return foreground_present_ ? kForegroundWindow : 0;
}

std::uint32_t SimInput::window_thread_id(WindowHandle window) {
    std::lock_guard<std::mutex> g(mutex_);
    return foreground_present_ && window == kForegroundWindow ? kForegroundThread : 0;
}

KeyboardLayout SimInput::keyboard_layout(std::uint32_t thread_id) {
    std::lock_guard<std::mutex> g(mutex_);
    // Thread 0 answers the US layout, and a thread other than the foreground one answers 0.
    if (thread_id == 0) return us_layout_.id();
    if (thread_id == kForegroundThread) return foreground_layout_.id();
    return 0;
}

// The caller must hold mutex_ while it uses the reference. An unknown id falls back to the US
// layout, so scan_code_to_vk turns such ids away first; 0 passes and means US.
const SimKeyboardLayout& SimInput::layout_of(KeyboardLayout id) const {
    return id == foreground_layout_.id() ? foreground_layout_ : us_layout_;
}

std::uint32_t SimInput::scan_code_to_vk(std::uint32_t scan_code, KeyboardLayout layout) {
    if (faults_.take(kMapScanCode)) return 0;
    std::lock_guard<std::mutex> g(mutex_);
    if (layout != 0 && layout != us_layout_.id() && layout != foreground_layout_.id()) return 0;
    return layout_of(layout).to_vk(scan_code);
}

std::uint32_t SimInput::scan_code_to_vk(std::uint32_t scan_code) {
    if (faults_.take(kMapScanCode)) return 0;
    std::lock_guard<std::mutex> g(mutex_);
    return us_layout_.to_vk(scan_code);
}

SystemStatus SimInput::register_hotkey(std::int32_t id, std::uint32_t modifiers, std::uint32_t vk_code) {
    if (auto code = faults_.take(kRegisterHotkey)) return errors::failure(*code);
    std::function<void(std::int32_t)> callback;
    {
        std::lock_guard<std::mutex> g(mutex_);
        const auto same_keys = [&](const auto& entry) {
            const SimHotkey& h = entry.first;
            // The no-repeat flag is left out of the comparison, so the same keys clash with or
            // without it, whichever thread or program holds them. The id is not compared.
            return h.vk == vk_code && (h.modifiers & ~hotkey_modifier::no_repeat) ==
                                          (modifiers & ~hotkey_modifier::no_repeat);
        };
        if (std::any_of(hotkeys_.begin(), hotkeys_.end(), same_keys)) {
            return errors::failure(errors::kHotkeyAlreadyRegistered);
        }
        hotkeys_.emplace_back(SimHotkey{id, modifiers, vk_code, false}, std::this_thread::get_id());
        // Copied under the lock and called after it is released, so the callback may call back
        // into this object; by then the hotkey is already registered.
        callback = register_callback_;
    }
    if (callback) callback(id);
    return {};
}

SystemStatus SimInput::unregister_hotkey(std::int32_t id) {
    if (auto code = faults_.take(kUnregisterHotkey)) return errors::failure(*code);
    std::lock_guard<std::mutex> g(mutex_);
    const auto self = std::this_thread::get_id();
    // Only the thread that registered a hotkey can remove it, and entries held for another program
    // do not match even if the id does.
    auto it = std::find_if(hotkeys_.begin(), hotkeys_.end(), [&](const auto& entry) {
        return !entry.first.other_program && entry.first.id == id && entry.second == self;
    });
    if (it == hotkeys_.end()) return errors::failure(errors::kHotkeyNotRegistered);
    hotkeys_.erase(it);
    return {};
}

void SimInput::set_foreground_window(bool present) {
    std::lock_guard<std::mutex> g(mutex_);
    foreground_present_ = present;
}

void SimInput::set_foreground_layout(const SimKeyboardLayout& layout) {
    std::lock_guard<std::mutex> g(mutex_);
    foreground_layout_ = layout;
}

std::vector<SimReceived> SimInput::received() const {
    std::lock_guard<std::mutex> g(mutex_);
    // Answers a copy, so the caller can read it while more input arrives.
    return received_;
}

std::vector<KeyboardHookEvent> SimInput::received_keys() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<KeyboardHookEvent> keys;
    for (const SimReceived& r : received_) {
        if (r.keyboard) keys.push_back(r.key);
    }
    return keys;
}

void SimInput::clear_received() {
    std::lock_guard<std::mutex> g(mutex_);
    received_.clear();
}

std::uint64_t SimInput::foreground_lookups() const {
    std::lock_guard<std::mutex> g(mutex_);
    return foreground_lookups_;
}

std::size_t SimInput::hook_count() const {
    std::lock_guard<std::mutex> g(mutex_);
    return hooks_.size();
}

bool SimInput::await_hook_count(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits for exactly `count` hooks, not at least that many, and answers false if the limit
    // passes first.
    return changed_.wait_for(lock, limit, [&] { return hooks_.size() == count; });
}

void SimInput::quit_message_loops() {
    std::lock_guard<std::mutex> g(mutex_);
    // Marks the queues of threads not in a loop as well; their next message_loop ends at once.
    for (auto& [thread, queue] : queues_) queue->quit = true;
    changed_.notify_all();
}

void SimInput::hold_hotkey_elsewhere(std::uint32_t modifiers, std::uint32_t vk_code) {
    std::lock_guard<std::mutex> g(mutex_);
    // The empty thread id belongs to no running thread. No clash is checked here, but a later
    // register_hotkey for the same keys fails.
    hotkeys_.emplace_back(SimHotkey{0, modifiers, vk_code, true}, std::thread::id{});
}

std::vector<SimHotkey> SimInput::registered_hotkeys() const {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<SimHotkey> all;
    for (const auto& entry : hotkeys_) all.push_back(entry.first);
    return all;
}

void SimInput::on_register_hotkey(std::function<void(std::int32_t id)> callback) {
    std::lock_guard<std::mutex> g(mutex_);
    // Replaces the earlier callback; an empty function turns the calls off.
    register_callback_ = std::move(callback);
}

}  // namespace ostrelle::platform::sim
