#pragma once
// One blocking call run on a global queue and awaited from a task on the main queue. The call goes
// on when the awaiting task is cancelled; its result is then dropped.
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Task.h"

#include <exception>
#include <functional>
#include <type_traits>

namespace brisel {

template <class T>
dispatch::Task<T> background(std::function<T()> body) {
    // Made before the await: GCC 12 destroys temporaries of an await expression twice.
    std::function<void(dispatch::Resume<T>)> start = [body = std::move(body)](dispatch::Resume<T> resume) {
        dispatch::global().async([body, resume] {
            try {
                if constexpr (std::is_void_v<T>) {
                    body();
                    resume();
                } else {
                    resume(body());
                }
            } catch (...) {
                resume.fail(std::current_exception());
            }
        });
    };
    auto awaiter = dispatch::completion<T>(std::move(start));
    co_return co_await std::move(awaiter);
}

}  // namespace brisel
