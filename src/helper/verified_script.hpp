// Scripts fetched from a configured host and run only when their SHA-256
// digest is the one expected.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvo::helper {

// True for exactly 64 hexadecimal digits, of either letter case.
bool isSha256Hex(std::string_view text);

// The SHA-256 digest of the file's content, as 64 lower-case hexadecimal digits.
Result<std::string> fileSha256(const std::string& path);

// Downloads `url` with `sudo curl` into a new file (mode 0600) of a new private
// directory (mode 0700) under $TMPDIR, or /tmp when that is not an absolute
// path; compares the file's SHA-256 digest with `sha256` without regard to
// letter case; and runs the file with `sh` only when they are equal. The file
// and its directory are removed on every path. The whole takes at most
// `limit`: each command gets what is left of it when it starts.
//
// The result is everything curl and sh printed, collected together. A failure
// keeps that as its output(); its texts: "download: <runner's error>",
// "SHA-256 mismatch: got <hex>, expected <hex>", or the runner's error of sh.
// A `sha256` that is not a digest fails before anything is downloaded.
//
// The private directory is what lets curl, which runs as another user through
// sudo, write the file: the kernel refuses to let one user open with O_CREAT a
// file that another user owns in a world-writable sticky directory like /tmp.
// It also keeps anyone else from swapping the file between check and run.
Result<std::string> runVerifiedScript(const std::string& url, std::string_view sha256,
                                      std::chrono::milliseconds limit);

}  // namespace tarvo::helper
