#pragma once

namespace dispatch {

enum class WaitResult { success, timedOut };

}  // namespace dispatch
