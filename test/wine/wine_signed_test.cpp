// The signed program's keyed copies (made by signed_copies.sh) under Wine:
// each starts with the key from its own file, so the key service is not
// asked, and the key shows nowhere in its output.
#include "keyservice.h"
#include "wineproc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace winetest;

TEST(WineSigned, EachCopyStartsWithItsOwnKey) {
  const fs::path dir = SIGNED_COPIES;
  std::ifstream list(dir / "kopien");
  std::string line;
  int copies = 0;
  while (std::getline(list, line)) {
    std::istringstream in(line);
    std::string file, key;
    in >> file >> key;
    SCOPED_TRACE(file);
    ++copies;
    KeyService ks(403, R"({"ok":false,"fehler":"nein"})");
    const fs::path state = workDir() / ("state-" + file);
    // No -control: without a key in the file the key service would be asked first.
    WineProc p({"-nogui", "-code", "123456", "-keyserver", ks.url(), "-state", winPath(state)}, dir / file);
    // The key is settled before the run's first line: a key service not asked
    // by then is never asked. The run itself is not needed; the program is
    // killed with its Wine process group when p goes.
    ASSERT_TRUE(p.WaitOut("Quazeno® Remote startet, Auftrag 123456")) << p.Out();
    EXPECT_TRUE(ks.bodies().empty());
    EXPECT_EQ(p.Out().find(key), std::string::npos) << "the key is never shown";
  }
  EXPECT_EQ(copies, 4);
}

}  // namespace

int main(int argc, char** argv) { return winetest::runWineTests(argc, argv); }
