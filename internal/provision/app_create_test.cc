/*
 * Runs the creation of an app on temporary directories and compares the results with exact texts,
 * file modes and directory listings. Most tests start from shopForm, pass it through
 * NewAppFromForm and give the resulting NewApp to CreateApp. The files written are then read back
 * through ParseAppYAML or a Registry, so the writer is checked against the code that has to read
 * its output. Refusals and failures are checked by their status and by what is left in the tree.
 */
#include "internal/provision/app_create.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <thread>

#include "internal/base/status.h"
#include "internal/config/queries.h"
#include "tests/support/files.h"
#include "tests/support/support.h"

namespace trevik::provision {
namespace {

using testing::ModeOf;
using testing::Tree;

// A form that passes every check, so a test can change one field and know that field decides the
// outcome. The blanks around the name, the empty line between the hosts and the " \r" after the
// second one are there to be trimmed or skipped by NewAppFromForm.
std::map<std::string, std::string> shopForm() {
  return {{"app_name", " shop "},        {"version", "1.0"},
          {"base_path", "/api"},         {"hosts", "shop.example.com\n\nwww.shop.example.com \r\n"},
          {"db_host", "db.local"},       {"db_port", "3306"},
          {"db_user", "shop_user"},      {"db_name", "shop_db"},
          {"db_password", "s3cr:et #1"}, {"jwt_expiry", "24h"}};
}

// The member order matters: config and secrets are built from dir, so dir must be declared first.
// Only the secrets directory is created, because CreateApp makes missing parents of the app's
// directory but not the secrets directory.
struct Roots {
  testing::TempDir dir;
  std::string config = dir / "config";
  std::string secrets = dir / "secrets";
  Roots() { std::filesystem::create_directories(secrets); }
};

TEST(CreateApp, WritesTheDescribedFiles) {
  Roots r;
  auto app = NewAppFromForm(shopForm());
  ASSERT_TRUE(app.ok()) << app.status();
  ASSERT_TRUE(CreateApp(r.config, r.secrets, *app, nullptr).ok());

  const std::string dir = r.config + "/apps/shop";
  // The whole text is compared, so a change of spacing, key order or quoting in NewAppYAML shows
  // up here. The version is the one quoted value, since 1.0 without quotes would be a number in
  // YAML.
  EXPECT_EQ(testing::ReadFile(dir + "/app.yaml"),
            "# Application shop\n"
            "# Générée automatiquement par trevik-admin\n"
            "\n"
            "app: shop\n"
            "version: \"1.0\"\n"
            "base_path: /api\n"
            "\n"
            "hosts:\n"
            "  - shop.example.com\n"
            "  - www.shop.example.com\n"
            "\n"
            "database:\n"
            "  host: db.local\n"
            "  port: 3306\n"
            "  user: shop_user\n"
            "  password_file: " +
                r.secrets +
                "/shop_db_pass\n"
                "  name: shop_db\n"
                "\n"
                "auth:\n"
                "  jwt_secret_file: " +
                r.secrets +
                "/shop_jwt_secret\n"
                "  jwt_expiry: 24h\n"
                "\n"
                "logs:\n"
                "  retention_days: 30\n"
                "\n"
                "routes: []\n");
  // The directory mode is exact whatever the umask, because claimDirectory calls chmod after
  // mkdir.
  EXPECT_EQ(ModeOf(dir), 0755);
  EXPECT_EQ(ModeOf(dir + "/app.yaml"), 0644);
  EXPECT_EQ(ModeOf(r.secrets + "/shop_db_pass"), 0600);
  EXPECT_EQ(ModeOf(r.secrets + "/shop_jwt_secret"), 0600);
  EXPECT_EQ(testing::ReadFile(r.secrets + "/shop_db_pass"), "s3cr:et #1");
  // Nothing else: no temporary file left behind.
  EXPECT_EQ(Tree(r.dir.path()),
            (std::set<std::string>{"config/", "config/apps/", "config/apps/shop/",
                                   "config/apps/shop/app.yaml", "secrets/", "secrets/shop_db_pass",
                                   "secrets/shop_jwt_secret"}));

  const std::string secret = testing::ReadFile(r.secrets + "/shop_jwt_secret");
  // Base64 of 32 random bytes: ten groups of 3 bytes give 40 characters, and the last 2 bytes give
  // three characters and one "=", 44 in total.
  ASSERT_EQ(secret.size(), 44u);
  EXPECT_EQ(secret.back(), '=');
  unsigned char raw[48];
  // EVP_DecodeBlock counts the padding as data, so it returns 44 / 4 * 3 = 33 and not 32; the
  // buffer must have room for that extra byte.
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(secret.data()), 44), 33);

  config::Registry reg(r.config);
  ASSERT_TRUE(reg.Load().ok());
  auto c = reg.GetByApp("shop");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Version, "1.0");
  EXPECT_EQ(c->Hosts, (std::vector<std::string>{"shop.example.com", "www.shop.example.com"}));
  EXPECT_EQ(c->Database.Port, 3306);
  // The registry trims secrets when it reads them; the file keeps the password as typed.
  EXPECT_EQ(c->Database.Password(), "s3cr:et #1");
  EXPECT_EQ(c->Auth.JWTSecret(), secret);
  EXPECT_TRUE(c->Routes.empty());
}

TEST(CreateApp, EmptyVersionAndTokenLifetime) {
  Roots r;
  auto form = shopForm();
  form["version"] = "";
  // A blank is trimmed to nothing, and ValidateNewApp compares the lifetime with kTokenLifetimes
  // only when it is not empty.
  form["jwt_expiry"] = " ";
  auto app = NewAppFromForm(form);
  ASSERT_TRUE(app.ok()) << app.status();
  ASSERT_TRUE(CreateApp(r.config, r.secrets, *app, nullptr).ok());
  const std::string text = testing::ReadFile(r.config + "/apps/shop/app.yaml");
  // The "\n" on both sides ties the match to a complete line, so a longer value or a different
  // indentation would not pass.
  EXPECT_NE(text.find("\nversion: \"\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  jwt_expiry: \n"), std::string::npos) << text;
  config::Registry reg(r.config);
  ASSERT_TRUE(reg.Load().ok());
  EXPECT_EQ(reg.GetByApp("shop")->Version, "");
  // The form's own "24h" was overwritten above, so this value can only be the registry's default
  // for a key without a value.
  EXPECT_EQ(reg.GetByApp("shop")->Auth.JWTExpiry, "24h");
}

// Whatever the form accepts comes back through the registry as exactly the text typed, typed
// as text, and never changes the file's structure.
TEST(CreateApp, HostileValuesReadBackAsTyped) {
  // Texts that YAML could take for a comment, a mapping, a list, an alias, a tag, a null, a
  // boolean, a number or a document marker if they were written without care, along with quotes, a
  // backslash, a trailing blank and characters beyond ASCII.
  const std::vector<std::string> values = {
      "a #b",  "a: b", "a:b",  "[x",  "{x}",    "*x",      "&x",   "!x",     "\"x\"", "'x'",
      "null",  "Null", "~",    "yes", "No",     "on",      "true", "y",      "1.0",   "0x1F",
      "012",   "1e3",  ".inf", "-x",  "- x",    "? x",     "%x",   "@x",     "`x`",   "|",
      ">",     "a\\b", "x ",   "é",   "\u2028", "\uFEFFx", "a,b",  "a\"b'c", "#",     "x:",
      "1_000", "+1",   ".5",   "<<",  "=",      "---",     "...",  "a #",    "😀"};
  Roots r;
  int n = 0;
  for (const auto& v : values) {
    SCOPED_TRACE("value [" + v + "]");
    // Filled in directly because NewAppFromForm would trim "x " to "x" and the trailing blank
    // would never reach the writer.
    NewApp app;
    app.Name = "app" + std::to_string(n++);
    app.Version = v;
    app.BasePath = v;
    // The second host shows that an odd first entry, such as "- x" or "#", does not swallow or
    // alter the list item after it.
    app.Hosts = {v, "second"};
    app.DBHost = v;
    app.DBPort = "3307";
    app.DBUser = v;
    app.DBName = v;
    // Blanks around a password are refused (FormIsCheckedBeforeAnythingIsWritten).
    app.DBPassword = v + "!";
    ASSERT_TRUE(ValidateNewApp(app).ok()) << ValidateNewApp(app);
    ASSERT_TRUE(CreateApp(r.config, r.secrets, app, nullptr).ok());
    const std::string text = testing::ReadFile(r.config + "/apps/" + app.Name + "/app.yaml");

    auto parsed = config::ParseAppYAML(text);
    ASSERT_TRUE(parsed.ok()) << parsed.status() << "\n" << text;
    EXPECT_EQ(parsed->App, app.Name);
    EXPECT_EQ(parsed->Version, v);
    EXPECT_EQ(parsed->BasePath, v);
    EXPECT_EQ(parsed->Hosts, (std::vector<std::string>{v, "second"}));
    EXPECT_EQ(parsed->Database.Host, v);
    EXPECT_EQ(parsed->Database.Port, 3307);
    EXPECT_EQ(parsed->Database.User, v);
    EXPECT_EQ(parsed->Database.Name, v);
    // The comparisons above only see the resulting text. The generic tree also tells the kind of
    // each node, so a base path of 1.0 or true that was written unquoted would be caught here.
    auto doc = config::YamlValue::Parse(text);
    ASSERT_TRUE(doc.ok());
    ASSERT_NE(doc->Find("base_path"), nullptr);
    EXPECT_TRUE(doc->Find("base_path")->IsText());
    EXPECT_TRUE(doc->Find("version")->IsText());
    // routes is the last key of the file, so finding it as a sequence shows that no earlier value
    // changed the structure before it.
    EXPECT_EQ(doc->Find("routes")->Type, config::YamlValue::Kind::Sequence);
  }
  // And the whole root still loads: one odd app never stops the others; each password reads
  // back from its secret file exactly as typed.
  config::Registry reg(r.config);
  ASSERT_TRUE(reg.Load().ok());
  EXPECT_EQ(reg.Apps().size(), values.size());
  for (size_t i = 0; i < values.size(); i++) {
    EXPECT_EQ(reg.GetByApp("app" + std::to_string(i))->Database.Password(), values[i] + "!");
  }
}

// Names a plain YAML scalar would read as something other than the text, and the longest name
// (whose secret file names just fit): each app is found under the name it was given.
TEST(CreateApp, NamesAtTheEdgesReadBackAsTyped) {
  Roots r;
  // The last name is "l" and 232 times "o", which is kMaxAppName = 233 characters. With the 22
  // characters of "_jwt_secret.tmp-XXXXXX" it reaches exactly 255, the limit for a directory
  // entry.
  const std::vector<std::string> names = {"null",
                                          "true",
                                          "false",
                                          "yes",
                                          "no",
                                          "on",
                                          "off",
                                          "y",
                                          "nan",
                                          "inf",
                                          "l" + std::string(kMaxAppName - 1, 'o')};
  for (const auto& name : names) {
    SCOPED_TRACE("name " + name);
    auto form = shopForm();
    form["app_name"] = name;
    auto app = NewAppFromForm(form);
    ASSERT_TRUE(app.ok()) << app.status();
    ASSERT_TRUE(CreateApp(r.config, r.secrets, *app, nullptr).ok());
    auto parsed = config::ParseAppYAML(testing::ReadFile(r.config + "/apps/" + name + "/app.yaml"));
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_EQ(parsed->App, name);
  }
  config::Registry reg(r.config);
  ASSERT_TRUE(reg.Load().ok());
  // One load holds the apps together, so this also shows that none of these names keeps another
  // from being found.
  for (const auto& name : names) EXPECT_NE(reg.GetByApp(name), nullptr) << name;
}

TEST(CreateApp, FormIsCheckedBeforeAnythingIsWritten) {
  // want is the exact message expected; an empty want means that the form must be accepted.
  struct Case {
    std::string field, value, want;
  };
  const std::string nameRule =
      "Nom d'application invalide : une lettre minuscule suivie de lettres minuscules, chiffres "
      "ou underscores";
  // Some cases depend on details of the checks. Hosts are split at "\n" only, so the "\r" in
  // "a.example\rb.example" stays inside one host and is refused as a line break. "65536" has the
  // five digits isPort allows and fails on its value, while "03306" fails on its first digit.
  // "pw\n" gets the message about blanks, because the password is not among the values checked for
  // line breaks.
  const std::vector<Case> cases = {
      {"app_name", "", "Champs obligatoires manquants"},
      {"base_path", "  ", "Champs obligatoires manquants"},
      {"hosts", "\n \n", "Champs obligatoires manquants"},
      {"app_name", "a/b", nameRule},
      {"app_name", "../x", nameRule},
      {"app_name", "a.b", nameRule},
      {"app_name", "Shop", nameRule},
      {"app_name", "1shop", nameRule},
      {"app_name", "_shop", nameRule},
      {"app_name", "sh op", nameRule},
      {"app_name", "new", "Nom d'application réservé : new"},
      {"app_name", std::string(kMaxAppName + 1, 'x'),
       "Nom d'application trop long : 233 caractères au plus"},
      {"db_host", "", "Configuration base de données incomplète"},
      {"db_port", " ", "Configuration base de données incomplète"},
      {"db_user", "", "Configuration base de données incomplète"},
      {"db_name", "", "Configuration base de données incomplète"},
      {"db_password", "", "Configuration base de données incomplète"},
      // Secret files are read trimmed: such a password would never be the one typed.
      {"db_password", " pw", "Le mot de passe ne peut ni commencer ni finir par un espace"},
      {"db_password", "pw\n", "Le mot de passe ne peut ni commencer ni finir par un espace"},
      {"db_password", "\tp w", "Le mot de passe ne peut ni commencer ni finir par un espace"},
      {"db_password", "p w", ""},  // blanks inside are kept
      {"version", "1\n2", "Retour à la ligne interdit dans le champ version"},
      {"base_path", "/a\r/b", "Retour à la ligne interdit dans le champ base_path"},
      {"db_user", "u\nname: x", "Retour à la ligne interdit dans le champ db_user"},
      {"hosts", "a.example\rb.example", "Retour à la ligne interdit dans le champ hosts"},
      {"db_name", "a\tb", "Caractères invalides dans le champ db_name"},
      {"db_host", "h\x01", "Caractères invalides dans le champ db_host"},
      {"db_host", "h\xff", "Caractères invalides dans le champ db_host"},
      {"db_port", "abc", "Port de base de données invalide : un nombre entre 1 et 65535"},
      {"db_port", "0", "Port de base de données invalide : un nombre entre 1 et 65535"},
      {"db_port", "65536", "Port de base de données invalide : un nombre entre 1 et 65535"},
      {"db_port", "03306", "Port de base de données invalide : un nombre entre 1 et 65535"},
      {"db_port", "3306 # x", "Port de base de données invalide : un nombre entre 1 et 65535"},
      {"jwt_expiry", "2h", "Durée de validité du jeton invalide"},
      {"jwt_expiry", "24h\n", ""},  // trimmed: accepted
  };
  // Shared by the whole loop, which only calls NewAppFromForm; the listing at the end then covers
  // the direct CreateApp call as well.
  Roots r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + "=[" + c.value + "]");
    auto form = shopForm();
    form[c.field] = c.value;
    auto app = NewAppFromForm(form);
    if (c.want.empty()) {
      EXPECT_TRUE(app.ok()) << app.status();
      continue;
    }
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(app.status().message(), c.want);
  }
  // CreateApp repeats the checks itself.
  NewApp bad = *NewAppFromForm(shopForm());
  // Changed after the form was checked, so only CreateApp's own validation can refuse it. Without
  // that, "config/apps/../../etc" would resolve to a directory beside config.
  bad.Name = "../../etc";
  EXPECT_EQ(CreateApp(r.config, r.secrets, bad, nullptr).message(), nameRule);
  // config/ is absent too, so the refusal came before the first mkdir.
  EXPECT_EQ(Tree(r.dir.path()), std::set<std::string>{"secrets/"});
}

TEST(CreateApp, ExistingAppIsRefusedUntouched) {
  const NewApp app = *NewAppFromForm(shopForm());
  struct Case {
    std::string name;
    // Puts one obstacle in a fresh Roots, so each case shows that this obstacle alone is enough
    // for a refusal.
    std::function<void(const Roots&)> setUp;
  };
  const std::vector<Case> cases = {
      {"directory",
       [](const Roots& r) { std::filesystem::create_directories(r.config + "/apps/shop"); }},
      {"password file",
       [](const Roots& r) { testing::WriteFile(r.secrets + "/shop_db_pass", "other", 0600); }},
      {"secret file",
       [](const Roots& r) { testing::WriteFile(r.secrets + "/shop_jwt_secret", "other", 0600); }},
      {"secret link", [](const Roots& r) {
         // The link points to nothing, yet the name is taken: exists() uses lstat, which looks at
         // the link itself, where stat would follow it and report ENOENT.
         std::filesystem::create_symlink(r.secrets + "/nowhere", r.secrets + "/shop_jwt_secret");
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Roots r;
    c.setUp(r);
    // Taken after setUp, so the obstacle itself must still be there afterwards and nothing may
    // have been added beside it.
    const auto before = Tree(r.dir.path());
    absl::Status s = CreateApp(r.config, r.secrets, app, nullptr);
    EXPECT_EQ(s.code(), absl::StatusCode::kAlreadyExists);
    EXPECT_EQ(s.message(), "Application déjà existante");
    EXPECT_EQ(Tree(r.dir.path()), before);
  }
  // An app the registry holds, even from a directory of another name.
  Roots r;
  // Neither apps/shop nor a secret file of shop exists here, so only the lookup by app name in the
  // registry can find the conflict.
  testing::WriteFile(r.config + "/apps/legacy/app.yaml", "app: shop\n");
  config::Registry reg(r.config);
  ASSERT_TRUE(reg.Load().ok());
  EXPECT_EQ(CreateApp(r.config, r.secrets, app, &reg).code(), absl::StatusCode::kAlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(r.config + "/apps/shop"));
}

TEST(CreateApp, SimultaneousCreationsMakeOneApp) {
  Roots r;
  const NewApp app = *NewAppFromForm(shopForm());
  constexpr int kN = 8;
  // Sized before the threads start, so each thread assigns its own element and the vector never
  // reallocates under them.
  std::vector<absl::Status> results(kN);
  {
    // The end of this block destroys the jthreads, which joins them; results may be read only
    // after that.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kN; ++i) {
      threads.emplace_back([&, i] { results[i] = CreateApp(r.config, r.secrets, app, nullptr); });
    }
  }
  int created = 0;
  for (const auto& s : results) {
    if (s.ok()) {
      ++created;
    } else {
      // A losing call is refused either at the first look or when its mkdir of apps/shop finds the
      // directory there. Finding config or apps already made by another thread is no error, since
      // claimDirectory accepts existing parents.
      EXPECT_EQ(s.code(), absl::StatusCode::kAlreadyExists) << s;
    }
  }
  EXPECT_EQ(created, 1);
  config::Registry reg(r.config);
  ASSERT_TRUE(reg.Load().ok());
  ASSERT_NE(reg.GetByApp("shop"), nullptr);
  // A losing call may have created config or apps itself, but the rmdir in its Undo fails on a
  // directory that is not empty, so the winner's app must still load with its complete secret.
  EXPECT_EQ(reg.GetByApp("shop")->Auth.JWTSecret().size(), 44u);
  EXPECT_EQ(Tree(r.secrets), (std::set<std::string>{"shop_db_pass", "shop_jwt_secret"}));
}

TEST(CreateApp, FailureRemovesOnlyWhatItCreated) {
  const NewApp app = *NewAppFromForm(shopForm());
  {
    // No secrets directory: the directories made for the app go again, the root stays.
    testing::TempDir dir;
    // Created beforehand, so the call makes only apps and apps/shop. Undo removes them newest
    // first, as apps cannot be removed while shop is still in it.
    std::filesystem::create_directories(dir / "config");
    // The first look lets this pass, because lstat below a missing directory also gives ENOENT.
    // The failure comes only at the password file, after the app's directory was claimed.
    absl::Status s = CreateApp(dir / "config", dir / "missing", app, nullptr);
    EXPECT_EQ(s.message(), "write db password: open " + (dir / "missing") +
                               "/shop_db_pass: No such file or directory");
    EXPECT_EQ(Tree(dir.path()), std::set<std::string>{"config/"});
  }
  {
    // A read-only configuration root: nothing anywhere.
    Roots r;
    // Roots does not create config; without this line the call would make the directory itself,
    // and there would be nothing to turn read-only.
    std::filesystem::create_directories(r.config);
    // Declared outside the inner block so that the result outlives ro, whose lifetime covers just
    // the CreateApp call.
    absl::Status s;
    {
      testing::ReadOnlyDir ro(r.config);
      s = CreateApp(r.config, r.secrets, app, nullptr);
    }
    // Only the start is compared, up to the path that failed; what follows is the system's own
    // error text. The path ends in apps because config exists and apps is the first directory to
    // be made.
    EXPECT_TRUE(base::SV(s.message()).starts_with("mkdir app: mkdir " + r.config + "/apps: ")) << s;
    EXPECT_EQ(Tree(r.dir.path()), (std::set<std::string>{"config/", "secrets/"}));
  }
}

}  // namespace
}  // namespace trevik::provision
