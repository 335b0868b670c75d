#include "core/util/dir_walker.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velbox::util {

namespace fs = boost::filesystem;

namespace {

// A step hands the service back once it has run for longer than this.
constexpr std::chrono::milliseconds slice_length{100};

bool slice_over(std::chrono::steady_clock::time_point began) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 began) > slice_length;
}

bool at_end(const fs::directory_iterator& it) {
    return it == fs::directory_iterator();
}

// The loop of a posted step: `visit` takes one entry at a time off the stack
// until the stack is gone or empty (the final call, with an empty path) or the
// slice is used up (the step posts itself again, to go on where it stopped).
template <typename Step, typename Visit>
void run_slice(Step& step, Visit visit) {
    const auto began = std::chrono::steady_clock::now();
    for (;;) {
        auto s = step.stack.lock();
        if (!s || s->empty()) {
            step.handler(fs::path(), step.error);
            return;
        }
        if (slice_over(began)) {
            step.service->post(std::move(step));
            return;
        }
        visit(*s);
    }
}

} // namespace

// The state bound into a posted step. It never touches the walker itself: the
// walker may be gone while the step runs, so the step carries what it reports.
struct directory_walker_impl::list_step {
    std::weak_ptr<stack_type> stack;
    list_handler handler;
    boost::system::error_code error;
    boost::asio::io_service* service;

    void operator()() {
        run_slice(*this, [this](stack_type& s) {
            fs::directory_iterator& it = s.back();
            handler(it->path().filename(), error);
            boost::system::error_code ec;
            it.increment(ec);
            if (ec || at_end(it))
                s.pop_back();
        });
    }
};

struct directory_walker_impl::walk_step {
    std::weak_ptr<stack_type> stack;
    walk_handler handler;
    boost::system::error_code error;
    boost::asio::io_service* service;

    // Moves to the next entry, leaving every directory that has ended or fails.
    static void advance(stack_type& s) {
        while (!s.empty()) {
            boost::system::error_code ec;
            s.back().increment(ec);
            if (!ec && !at_end(s.back()))
                return;
            s.pop_back();
        }
    }

    void operator()() {
        run_slice(*this, [this](stack_type& s) {
            fs::path relative;
            for (const auto& it : s)
                relative /= it->path().filename();
            const bool enter = handler(relative, error);

            // The handler may have cancelled the walk; the stack we hold stays valid.
            const fs::directory_entry& entry = *s.back();
            boost::system::error_code ec;
            if (enter && fs::is_directory(entry.symlink_status(ec)) && !ec) {
                fs::directory_iterator child(entry.path(), ec);
                if (!ec && !at_end(child)) {
                    s.push_back(std::move(child));
                    return;
                }
            }
            advance(s);
        });
    }
};

directory_walker_impl::directory_walker_impl(boost::asio::io_service& service)
    : service_(service) {}

void directory_walker_impl::list(const fs::path& dir, list_handler handler) {
    stack_ = std::make_shared<stack_type>();
    if (::access(dir.c_str(), X_OK) != 0 && errno == EACCES) {
        error_.assign(EACCES, boost::system::generic_category());
    } else {
        boost::system::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) {
            error_ = ec;
        } else if (!at_end(it)) {
            stack_->push_back(std::move(it));
        }
    }
    service_.post(list_step{stack_, std::move(handler), error_, &service_});
}

void directory_walker_impl::start(const fs::path& root, walk_handler handler) {
    stack_ = std::make_shared<stack_type>();
    boost::system::error_code ec;
    fs::directory_iterator it(root, ec);
    if (!ec && !at_end(it))
        stack_->push_back(std::move(it));
    service_.post(walk_step{stack_, std::move(handler), error_, &service_});
}

void directory_walker_impl::cancel() {
    stack_.reset();
}

} // namespace velbox::util
