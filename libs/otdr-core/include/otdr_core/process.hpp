#pragma once

namespace otdr_core::process {}  // namespace otdr_core::process
