// Front-end path resolution: whatever name a request gives below /assets/, the
// file answered is one of the front-end directory's own, never one outside it,
// not even through a symbolic link that points out.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "check.hpp"
#include "config/paths.hpp"
#include "router/static_files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;

constexpr std::string_view kSecret = "OUTSIDE THE FRONT END";
std::set<std::pair<dev_t, ino_t>> inside;  // the regular files below the directory
fs::path root;                             // removed when the run ends

void put(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz-static-XXXXXX";
  FUZZ_CHECK(::mkdtemp(tmpl) != nullptr, "mkdtemp");
  root = tmpl;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(root, ec);
  });
  config::testing::setRoot(root.string());
  const fs::path dist = config::distDir();
  put(dist / "index.html", "<html>index</html>");
  put(dist / "favicon.svg", "<svg/>");
  put(dist / "assets/app.js", "js");
  put(dist / "assets/sub/style.css", "css");
  put(dist.parent_path() / "secret.txt", kSecret);
  put(root / "secret.txt", kSecret);
  fs::create_symlink("../../secret.txt", dist / "assets/up");
  fs::create_symlink((root / "secret.txt").string(), dist / "assets/abs");
  fs::create_directory_symlink("..", dist / "assets/parent");
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      inside.emplace(st.st_dev, st.st_ino);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(fuzz::text(data, size));
  http::Request req;
  req.method = "GET";
  req.path = "/assets/" + name;
  req.params = {{"filepath", "/" + name}};
  http::Response res;
  router::serveAsset(req, res);
  FUZZ_CHECK(res.body.find(kSecret) == std::string::npos, "a file outside was answered");
  if (res.file) {
    struct stat st {};
    FUZZ_CHECK(::fstat(res.file->fd.get(), &st) == 0, "fstat");
    FUZZ_CHECK(inside.contains({st.st_dev, st.st_ino}), "a file outside was opened");
  }
  return 0;
}
