# Writes OUTPUT, the build's commit identifier and time, at every build. The file is
# rewritten only when the commit differs from the one it holds, so a build without a new
# commit recompiles and relinks nothing; the time is when that commit was first built here
# (SOURCE_DATE_EPOCH, when set, fixes it for reproducible builds).
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status ERROR_QUIET)
if(status EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${commit}" 0 9 commit)
else()
  set(commit "unknown")
endif()

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous MATCHES "kBuildCommit = \"${commit}\"")
    return()
  endif()
endif()

string(TIMESTAMP seconds "%s" UTC)
file(WRITE "${OUTPUT}" "// Generated at build time by build_stamp.cmake.
#include \"build_info.hpp\"

namespace taliq_desktop {
namespace {
constexpr std::string_view kBuildCommit = \"${commit}\";
}
std::string_view build_commit() { return kBuildCommit; }
std::int64_t build_time_unix() { return ${seconds}; }
}  // namespace taliq_desktop
")
