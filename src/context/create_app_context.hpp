#pragma once

#include <shell/context.hpp>

namespace velmora {

// Everything the shell needs besides the builder, all of it compiled in. Runs once, on the
// start-up thread; a step that cannot fail with these constants but does ends that thread fatally.
shell::ApplicationContext create_app_context();

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
shell::Result<shell::SemanticVersion> parse_version(std::string_view text);

}
