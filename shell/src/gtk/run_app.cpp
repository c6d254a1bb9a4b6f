/*
 * Runs the app on a newly made window host, and returns an error instead when no host can be made.
 */
#include <shell/app.hpp>

#include "core/window_host.hpp"

namespace shell {

Error run_app(Builder builder, ApplicationContext context)
{
    auto host = make_window_host();
    if (!host)
        return Error::generic("no window system is available");
    return run_app(std::move(builder), std::move(context), std::move(host));
}

}
