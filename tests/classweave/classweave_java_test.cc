// Integration tests of classweave with the real Java tools of this machine: the fixture
// sources in java/ are compiled with javac or ecj, packed with jar or zip, rewritten by
// the classweave program, and run with `java -Xverify:all` against a Metaobject class that
// records every daemon call. Each test works in its own temporary folder; single-threaded.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string java_dir = CLASSWEAVE_JAVA_DIR;
const std::string classweave = CLASSWEAVE_BIN;

struct run_result {
  int exit_code = -1;  // -1 when the process did not exit normally (a signal)
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temporary folder in which commands run; removed when the test passed.
class workspace {
 public:
  workspace() {
    std::string tmpl = (fs::temp_directory_path() / "classweave-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~workspace() {
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
    else fprintf(stderr, "kept %s\n", dir_.c_str());
  }
  const fs::path& dir() const { return dir_; }
  fs::path operator/(const std::string& p) const { return dir_ / p; }

  run_result run(const std::string& command) const {
    std::string shell = "cd '" + dir_.string() + "' && { " + command + " ; } >.stdout 2>.stderr";
    int status = std::system(shell.c_str());
    run_result r;
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(dir_ / ".stdout");
    r.err = slurp(dir_ / ".stderr");
    return r;
  }
  // Runs a tool that must succeed; a failure stops the test with its output.
  void must(const std::string& command) const {
    run_result r = run(command);
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
  }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  // Name -> contents of every regular file below `sub`.
  std::map<std::string, std::string> snapshot(const std::string& sub) const {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / sub))
      if (e.is_regular_file()) m[e.path().lexically_relative(dir_).string()] = slurp(e.path());
    return m;
  }

 private:
  fs::path dir_;
};

std::string sources(const std::string& sub) {
  std::string list;
  for (const auto& e : fs::recursive_directory_iterator(java_dir + "/" + sub))
    if (e.path().extension() == ".java") list += " '" + e.path().string() + "'";
  return list;
}

// The recorded trace grouped by the "== name" marks the programs print; other output
// lines are kept in order under "output".
std::map<std::string, std::string> sections(const std::string& out) {
  std::map<std::string, std::string> m;
  std::string current = "start";
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("== ", 0) == 0) current = line.substr(3);
    else if (line.rfind("pre ", 0) == 0 || line.rfind("post ", 0) == 0) m[current] += line + "\n";
    else m["output"] += line + "\n";
  }
  return m;
}

void expect_sections(const std::string& out, const std::map<std::string, std::string>& expected) {
  std::map<std::string, std::string> got = sections(out);
  for (const auto& [name, text] : expected) EXPECT_EQ(got[name], text) << "section " << name;
  for (const auto& [name, text] : got)
    EXPECT_TRUE(expected.count(name)) << "unexpected section " << name << ":\n" << text;
}

TEST(JavaTools, Present) {
  workspace ws;
  for (const char* tool : {"javac -version", "java -version", "jar --version", "ecj -version",
                           "zip -v"})
    ws.must(tool);
}

// --- command line ---------------------------------------------------------------------

TEST(CommandLine, UsageAndArgumentMessages) {
  workspace ws;
  ws.write("empty.txt", "");
  struct row {
    const char* args;
    int exit_code;
    const char* err;
  } rows[] = {
      {"", 1,
       "CLASSWEAVE: Java metaobject protocol preprocessor\n"
       "Usage: classweave [-package NAME] [-classes FILE] [-public] {CLASS...}\n"},
      // A wrong option is a usage error (2); an input that cannot be read is a failure (1).
      {"-package", 2, "Value for option -protocol should be specified\nNo metaclasses found\n"},
      {"-classes", 2, "File name should be specified for -classes option\nNo metaclasses found\n"},
      {"-classes missing.txt", 1, "Failed to open file 'missing.txt'\nNo metaclasses found\n"},
      {"-classes empty.txt -public", 0, "No metaclasses found\n"},
      {"-verbose", 2,
       "Unknown option: -verbose\n"
       "CLASSWEAVE: Java metaobject protocol preprocessor\n"
       "Usage: classweave [-package NAME] [-classes FILE] [-public] {CLASS...}\n"
       "No metaclasses found\n"},
      {"'nothing*.class' absent.class", 1,
       "Failed to open file 'nothing*.class'\nFailed to open file 'absent.class'\nNo metaclasses found\n"},
      {"empty.txt", 0, "No metaclasses found\n"},
  };
  for (const row& r : rows) {
    run_result res = ws.run(classweave + " " + r.args);
    EXPECT_EQ(res.exit_code, r.exit_code) << r.args;
    EXPECT_EQ(res.err, r.err) << r.args;
  }
}

// --- the main scenario at every class-file level ----------------------------------------

struct level {
  const char* name;
  const char* compile;  // compiles into "out" with "rt" on the class path
  bool modern;          // also compiles and runs java/modern
};

const level levels[] = {
    {"javac_default", "javac -cp rt -d out", true},
    {"javac_release8", "javac --release 8 -cp rt -d out", true},
    {"javac_release7", "javac --release 7 -Xlint:-options -cp rt -d out", false},
    {"ecj_version49", "ecj -1.5 -nowarn -cp rt -d out", false},
    {"ecj_version50", "ecj -1.6 -proc:none -nowarn -cp rt -d out", false},
};

void PrintTo(const level& l, std::ostream* os) { *os << l.name; }

class Levels : public ::testing::TestWithParam<level> {};

// What the test Metaobject records for java/basic/Main.java, mark by mark.
const std::map<std::string, std::string> basic_trace = {
    {"start", "post Root#1 5 true\npost Root#2 5 true\n"},  // new Root() twice
    {"getter", "pre Root#1 0\npost Root#1 0 false\n"},
    {"setter", "pre Root#1 1\npost Root#1 1 true\n"},
    {"transient", "pre Root#1 0\npost Root#1 0 false\n"},
    {"returns", "pre Root#1 0\npost Root#1 0 false\npre Root#1 0\npost Root#1 0 false\n"
                "pre Root#1 0\npost Root#1 0 false\n"},
    // A call of a mutator on another object makes the caller a mutator that modified nothing.
    {"setter on other receiver", "pre Root#1 1\npre Root#2 1\npost Root#2 1 true\npost Root#1 1 false\n"},
    {"read other", "pre Root#1 0\npre Root#2 2\npost Root#2 2 false\npost Root#1 0 false\n"},
    {"write other", "pre Root#1 0\npre Root#2 3\npost Root#2 3 true\npost Root#1 0 false\n"},
    {"long fields", "pre Root#1 0\npre Root#2 3\npost Root#2 3 true\npost Root#1 0 false\n"
                    "pre Root#1 0\npre Root#2 2\npost Root#2 2 false\npost Root#1 0 false\n"},
    {"field access from outside", "pre Root#2 2\npost Root#2 2 false\npre Root#2 3\npost Root#2 3 true\n"},
    {"exceptions", "pre Root#1 1\npost Root#1 9 true\npre Root#1 0\npost Root#1 8 false\n"},
    {"markers", "pre Root#1 1\npost Root#1 1 false\npre Root#1 1\npost Root#1 1 true\n"},
    {"loop and switches", "pre Root#1 0\npost Root#1 0 false\npre Root#1 0\npost Root#1 0 false\n"
                          "pre Root#1 0\npost Root#1 0 false\npre Root#1 0\npost Root#1 0 false\n"
                          "pre Root#1 0\npost Root#1 0 false\npre Root#1 0\npost Root#1 0 false\n"},
    // Only the path that stores x reports a modification.
    {"synchronized and finally", "pre Root#1 1\npost Root#1 1 false\npre Root#1 1\npost Root#1 1 true\n"},
    {"creation", "post Kid#3 5 true\npre Kid#3 0\npre Kid#3 0\npost Kid#3 0 false\npost Kid#3 0 false\n"
                 "post Kid#4 13 true\n"},
    {"creation with branching arguments", "post Kid#5 5 true\n"},
};

const std::string basic_output =
    "6 two many thousand other 6\n"
    "Root.secret public: true\n"
    "Hidden public: true\n"
    "Kid(Metaobject): true\n";

TEST_P(Levels, RewrittenClassesVerifyAndReportEveryEvent) {
  const level& l = GetParam();
  workspace ws;
  ws.must("javac -d rt '" + java_dir + "/rt/Metaobject.java'");
  ws.must(std::string(l.compile) + sources("basic") + (l.modern ? sources("modern") : ""));

  run_result first = ws.run(classweave + " -public out");
  ASSERT_EQ(first.exit_code, 0);
  // Main.staticMarker() calls Metaobject.mutator() outside any controlled method.
  EXPECT_EQ(first.err, "Metaobject.mutator() method invoked from method not controled by metaobject\n");

  auto rewritten = ws.snapshot("out");
  run_result second = ws.run(classweave + " -public out");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "");
  EXPECT_TRUE(ws.snapshot("out") == rewritten) << "a second run changed the class files";

  run_result java = ws.run(std::string("java -Xverify:all -cp rt:out Main") + (l.modern ? " modern" : ""));
  ASSERT_EQ(java.exit_code, 0) << java.out << java.err;
  std::map<std::string, std::string> expected = basic_trace;
  expected["output"] = basic_output;
  if (l.modern) {
    expected["end"] = "post Modern#6 5 true\n";
    // The lambda body is an instance method of Modern; the nested class reads a field of
    // its outer (controlled) object.
    expected["lambda"] = "pre Modern#6 0\npre Modern#6 0\npost Modern#6 0 false\npost Modern#6 0 false\n"
                         "pre Modern#6 2\npost Modern#6 2 false\n";
    expected["output"] += "value 2 nested 4\n";
  }
  expect_sections(java.out, expected);
}

INSTANTIATE_TEST_SUITE_P(ClassFileLevels, Levels, ::testing::ValuesIn(levels),
                         [](const auto& info) { return std::string(info.param.name); });

// The variable tables keep describing the whole body: an entry that covered the old code
// covers the prologue, the epilogue and the handler too.
TEST(DebugTables, LocalVariableTableCoversTheRewrittenBody) {
  workspace ws;
  ws.must("javac -d rt '" + java_dir + "/rt/Metaobject.java'");
  ws.must("javac -g -cp rt -d out '" + java_dir + "/basic/Root.java'");
  ws.must(classweave + " out");
  ws.must("javap -c -l -p -cp out Root");
  std::string listing = slurp(ws / ".stdout");
  size_t m = listing.find("public int getX();");
  ASSERT_NE(m, std::string::npos) << listing;
  std::string getx = listing.substr(m, listing.find("public void setX(int);") - m);
  // The handler's athrow is the last instruction; the entry of `this` reads "0 <length> 0 this".
  size_t athrow = getx.rfind(": athrow");
  ASSERT_NE(athrow, std::string::npos) << getx;
  size_t line = getx.rfind('\n', athrow) + 1;
  int last = std::stoi(getx.substr(line, athrow - line));
  std::istringstream table(getx.substr(getx.find("Signature") + 9));
  int start = -1, length = -1, slot = -1;
  std::string name;
  table >> start >> length >> slot >> name;
  EXPECT_EQ(name, "this") << getx;
  EXPECT_EQ(start, 0) << getx;
  EXPECT_EQ(length, last + 1) << getx;
}

// --- packages, the MOP classes list and directory traversal ------------------------------

TEST(Packages, ListedClassesAreReparentedUnderTheRoot) {
  workspace ws;
  ws.must("javac -d out" + sources("pkg"));
  ws.write("list.txt", "app.model.*\n");
  // Names starting with "." are skipped and archives below a named directory are not read.
  ws.must("mkdir -p out/app/.cache && cp out/app/model/Item.class out/app/.cache/");
  ws.write("out/app/model/notes.jar", "not an archive");
  auto cache = slurp(ws / "out/app/.cache/Item.class");
  auto interface = slurp(ws / "out/app/model/Named.class");

  run_result weave = ws.run(classweave + " -package rt -classes list.txt out/app");
  ASSERT_EQ(weave.exit_code, 0);
  EXPECT_EQ(weave.err,
            "Class 'app/model/Tweaked' was specifed in MOP classes list while its base class 'app/other/Plain' not.\n"
            "Base class 'java/util/ArrayList' is unknown for class 'app/model/Listy' specifed in MOP classes list\n");
  EXPECT_EQ(slurp(ws / "out/app/.cache/Item.class"), cache);
  EXPECT_EQ(slurp(ws / "out/app/model/Named.class"), interface);

  run_result java = ws.run("java -Xverify:all -cp out app.PackageMain");
  ASSERT_EQ(java.exit_code, 0) << java.out << java.err;
  expect_sections(java.out, {
      {"item", "post app.model.Item#1 5 true\npre app.model.Item#1 1\npost app.model.Item#1 1 true\n"
               "pre app.model.Item#1 0\npost app.model.Item#1 0 false\n"},
      {"part", "post app.model.sub.Part#2 5 true\npre app.model.sub.Part#2 0\npost app.model.sub.Part#2 0 false\n"},
      {"output", "Item extends app.Root\nPart extends app.Root\nPlain extends java.lang.Object\n"},
  });
}

TEST(Packages, ListNeedsExactlyOneRoot) {
  workspace ws;
  ws.must("javac -d out" + sources("pkg"));
  ws.write("src/Second.java", "package app; public class Second { public rt.Metaobject metaobject; }\n");
  ws.must("javac -cp out -d out src/Second.java");
  ws.write("list.txt", "app.model.Item");
  run_result weave = ws.run(classweave + " -package rt -classes list.txt out/app/Root.class "
                            "out/app/Second.class out/app/model/Item.class");
  EXPECT_EQ(weave.err,
            "Exactly one class with 'metaobject' instance field should be specified when list of MOP classes is used\n");
}

// --- archives -------------------------------------------------------------------------

struct packer {
  const char* name;
  const char* command;  // packs the folder "lib" into lib.jar
};

const packer packers[] = {
    {"jar_stored", "jar --create --no-compress --file lib.jar -C lib ."},
    {"zip_stored_with_descriptors", "cd lib && zip -q -0 -r - . > ../lib.jar"},
};

void PrintTo(const packer& p, std::ostream* os) { *os << p.name; }

class Archives : public ::testing::TestWithParam<packer> {
 protected:
  // Compiles java/archive with the library classes moved into the folder "lib".
  static void build(const workspace& ws) {
    ws.must("javac -d rt '" + java_dir + "/rt/Metaobject.java'");
    ws.must("javac --release 8 -cp rt -d cls" + sources("archive"));
    ws.must("mkdir lib && mv cls/LibRoot.class cls/LibHelper.class lib/");
  }
};

TEST_P(Archives, HierarchyComesFromTheArchiveAndOnlyMatchedFilesChange) {
  workspace ws;
  build(ws);
  ws.must(GetParam().command);
  auto jar = slurp(ws / "lib.jar");
  run_result weave = ws.run(classweave + " lib.jar 'cls/*.class'");
  ASSERT_EQ(weave.exit_code, 0);
  EXPECT_EQ(weave.err, "");
  EXPECT_EQ(slurp(ws / "lib.jar"), jar);

  run_result java = ws.run("java -Xverify:all -cp rt:lib.jar:cls ArchiveMain");
  ASSERT_EQ(java.exit_code, 0) << java.out << java.err;
  // setV is inherited from the archive's class, which is not rewritten.
  expect_sections(java.out, {{"start", "post Sub#1 5 true\n"},
                             {"sub", "pre Sub#1 1\npost Sub#1 1 true\npre Sub#1 0\npost Sub#1 0 false\n"}});
}

INSTANTIATE_TEST_SUITE_P(Packers, Archives, ::testing::ValuesIn(packers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArchiveMessages, CompressedArchiveIsReportedOnceAndContributesNothing) {
  workspace ws;
  ws.must("javac -d rt '" + java_dir + "/rt/Metaobject.java'");
  ws.must("javac --release 8 -cp rt -d cls" + sources("archive"));
  ws.must("mkdir lib && mv cls/LibRoot.class cls/LibHelper.class lib/ && jar cf lib.jar -C lib .");
  auto before = ws.snapshot("cls");
  run_result weave = ws.run(classweave + " lib.jar 'cls/*.class'");
  EXPECT_EQ(weave.exit_code, 0);
  EXPECT_EQ(weave.err,
            "ClassWeave is not able to preprocess compressed JAR file, please run jar with -c0f options\n"
            "No metaclasses found\n");
  EXPECT_TRUE(ws.snapshot("cls") == before);
}

TEST(ArchiveMessages, ListedClassInsideAnArchiveIsRefused) {
  workspace ws;
  ws.must("javac -d rt '" + java_dir + "/rt/Metaobject.java'");
  ws.must("javac --release 8 -cp rt -d cls" + sources("archive"));
  ws.must("mkdir lib && mv cls/LibRoot.class cls/LibHelper.class lib/ && jar c0f lib.jar -C lib .");
  ws.write("list.txt", "LibHelper");
  run_result weave = ws.run(classweave + " -classes list.txt lib.jar");
  EXPECT_EQ(weave.err,
            "Can not preprocess class 'LibHelper' specified in MOP classes  list since it is placed in archive\n");
}

// --- a real program -----------------------------------------------------------------

// Every class of a real program (the Eclipse batch compiler shipped with ecj, class version
// 55) is put under control through a "*" list, verified by the JVM as it runs, and must
// still compile the fixture sources to exactly the bytes the original compiler writes.
TEST(RealProgram, CompilerKeepsItsBehaviourWhenEveryClassIsControlled) {
  workspace ws;
  const std::string jar = "/usr/share/java/eclipse-jdt-core.jar";
  ASSERT_TRUE(fs::exists(jar)) << jar << " comes with the ecj package";
  ws.must("mkdir cls && cd cls && unzip -q " + jar + " -x 'META-INF/*'");
  ws.must("javac --release 8 -d rt" + sources("counting") + " && mv rt/CountedRoot.class cls/");
  ws.must("javac -d fixture_rt '" + java_dir + "/rt/Metaobject.java'");
  ws.write("list.txt", "*\n");
  ws.must(classweave + " -classes list.txt cls 2>/dev/null");

  const std::string compile = " org.eclipse.jdt.internal.compiler.batch.Main -1.8 -proc:none -nowarn "
                              "-cp fixture_rt" + sources("basic") + sources("modern") + sources("archive");
  ws.must("java -cp " + jar + compile + " -d plain");
  run_result woven = ws.run("java -Xverify:all -cp rt:cls" + compile + " -d woven");
  ASSERT_EQ(woven.exit_code, 0) << woven.out << woven.err;
  EXPECT_TRUE(ws.snapshot("woven").size() > 5);
  std::map<std::string, std::string> plain;
  for (auto& [name, bytes] : ws.snapshot("plain")) plain["woven" + name.substr(5)] = bytes;
  EXPECT_TRUE(ws.snapshot("woven") == plain) << "the controlled compiler wrote other classes";
  // " k0=<pre>/<post> k1=..." from the counting runtime: the program really ran under control.
  long pre0 = -1, post0 = -1, pre1 = -1, post1 = -1;
  size_t k = woven.err.find(" k0=");
  ASSERT_NE(k, std::string::npos) << woven.err;
  ASSERT_EQ(sscanf(woven.err.c_str() + k, " k0=%ld/%ld k1=%ld/%ld", &pre0, &post0, &pre1, &post1), 4)
      << woven.err;
  EXPECT_GT(pre0, 10000);
  EXPECT_EQ(pre0, post0);
  EXPECT_GT(pre1, 1000);
}

// --- malformed input --------------------------------------------------------------------

TEST(MalformedInput, IsReportedAndTheRunGoesOn) {
  workspace ws;
  const std::string seeds = CLASSWEAVE_SEED_DIR;
  std::string root = slurp(seeds + "/root_v61.class");
  ws.write("in/Root.class", root);
  ws.write("in/Cut.class", root.substr(0, 300));
  std::string bad_tag = root;
  bad_tag[10] = 2;
  ws.write("in/Tag.class", bad_tag);
  ws.must("mkdir z && cp in/Root.class z/Other.class && jar c0f bad.jar -C z .");
  std::string jar = slurp(ws / "bad.jar");
  // Point the central directory's first local-header offset far outside the file.
  size_t dir = jar.size() - 22 - size_t(uint8_t(jar[jar.size() - 10]) | uint8_t(jar[jar.size() - 9]) << 8);
  jar[dir + 45] = char(0x7f);
  ws.write("bad.jar", jar);
  ws.write("tiny.zip", "PK");

  run_result weave = ws.run(classweave + " bad.jar tiny.zip in");
  EXPECT_EQ(weave.exit_code, 1);
  EXPECT_EQ(weave.err,
            "Bad format of ZIP file 'bad.jar'\n"
            "Bad format of ZIP file 'tiny.zip'\n"
            "Bad format of class file 'in/Cut.class': truncated constant pool\n"
            "Bad format of class file 'in/Tag.class': unsupported constant-pool tag 2 at index 1\n");
  // The good class in the same run is still rewritten.
  EXPECT_NE(slurp(ws / "in/Root.class"), root);
}

}  // namespace
