#pragma once

// Processes and standard streams now live in the platform header.
#include <shell/platform.hpp>
