#pragma once

// Threads now live in the platform header.
#include <shell/platform.hpp>
