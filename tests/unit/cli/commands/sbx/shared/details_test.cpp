/*
 * Checks the two texts built from a sandbox's JSON record: the aligned details listing and the SSH
 * config block. Records with missing, null or wrongly typed fields go through the same two
 * functions as full ones, so the tests fix both the fallbacks and the layout. The later tests hold
 * the rule that text from a record can neither start a new line nor put more than one word into
 * the SSH block.
 */
#include "cli/commands/sbx/shared/details.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::cli::sbx {
namespace {

using nlohmann::json;

TEST(SbxDetails, SparseRecord) {
  json record = json::parse(
      R"({"sandbox_id": "sbx1", "name": "web", "status": "running",
          "resources": {"cpus": 2, "memory_mb": 4096}})");
  // Absent fields do not all look alike: namespace, disk and creation time show "-", timeout, URL
  // and the lists stay empty, and image, proxy auth and internet show a default. Comparing the
  // whole text also fixes the order and the column width.
  EXPECT_EQ(sandbox_details_text(record, false, Timestamp{}),
            "ID:              sbx1\n"
            "Name:            web\n"
            "Namespace:       -\n"
            "Status:          running\n"
            "Image:           quillmarsh/ubuntu-minimal\n"
            "CPUs:            2\n"
            "Memory:          4096 MB\n"
            "Disk:            -\n"
            "Proxy auth:      required\n"
            "Internet:        allowed\n"
            "Created:         -\n"
            "Timeout:         \n"
            "URL:             \n"
            "Entrypoint:      \n"
            "Ports:           \n"
            "Allow out:       \n"
            "Deny out:        \n");
  EXPECT_EQ(ssh_config_text(record),
            "SSH Config:\n"
            "Host qm-web\n"
            "    HostName sandbox.quillmarsh.com\n"
            "    User sbx1\n"
            "    # Set this to the private key whose public key you registered with `qm sbx ssh "
            "keys add`\n"
            "    IdentityFile ~/.ssh/id_ed25519_quillmarsh\n"
            "    IdentitiesOnly yes\n"
            "    ServerAliveInterval 30\n"
            "    ServerAliveCountMax 3\n");
}

TEST(SbxDetails, FullTerminatedArchivedRecord) {
  // This record uses the other spellings "id", "sandboxUrl" and "exposedPorts". Its lists mix in
  // entries of the wrong type, which are dropped one by one: of the ports 8080, "22", -1 and 443
  // only 8080 and 443 remain. The null disk_mb shows "-" and is not replaced by ephemeral_disk_mb.
  json record = json::parse(R"({
      "id": "sbx2", "name": "  ", "namespace": "ns", "status": "TERMINATED", "image": "img",
      "resources": {"cpus": 0.5, "memory_mb": 512, "disk_mb": null, "ephemeral_disk_mb": 9},
      "allow_unauthenticated_proxy_access": true, "network": {"allow_internet_access": false,
      "allow_out": ["10.0.0.0/8", 3, "1.1.1.1"], "deny_out": ["0.0.0.0/0"]},
      "timeout_secs": 600, "sandboxUrl": "https://x", "entrypoint": ["sleep", "infinity", 5],
      "exposedPorts": [8080, "22", -1, 443], "termination_reason": "UserRequested",
      "outcome": "success", "terminated_at": null})");
  auto text = sandbox_details_text(record, true, Timestamp{});
  // The listing keeps the blank name as it is: twelve spaces of padding plus the name's own two.
  EXPECT_NE(text.find("ID:              sbx2\nName:              \n"), std::string::npos) << text;
  // Each entry may stand anywhere in the text, but the last spans four lines and so fixes their
  // order too.
  for (const char* line :
       {"CPUs:            0.5\n", "Disk:            -\n", "Proxy auth:      unauthenticated\n",
        "Internet:        blocked\n", "Timeout:         600s\n", "URL:             https://x\n",
        "Entrypoint:      sleep infinity\n", "Ports:           8080, 443\n",
        "Allow out:       10.0.0.0/8, 1.1.1.1\n", "Deny out:        0.0.0.0/0\n",
        "Terminated:      \nReason:          UserRequested\nOutcome:         success\n"
        "Archived:        \n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // For the alias a name of blanks counts as none, so the ID takes its place.
  EXPECT_NE(ssh_config_text(record).find("Host qm-sbx2\n"), std::string::npos);
  // A record that is not an object still gives a block, with "-" as the user.
  EXPECT_NE(ssh_config_text(json::array()).find("    User -\n"), std::string::npos);
}

// A record's text stays on its own line: a name with a line break cannot add a line to the
// details, nor a directive to the SSH block that users paste into ~/.ssh/config.
TEST(SbxDetails, RecordTextCannotAddLines) {
  // The three fields carry a line feed, a tab and a carriage return, expected below as \x0a, \x09
  // and \x0d.
  json record = {{"sandbox_id", "sbx1"},
                 {"name", "web\n    ProxyCommand touch /tmp/x"},
                 {"status", "running\tnow"},
                 {"entrypoint", {"sh", "-c", "a\rb"}}};
  const auto text = sandbox_details_text(record, false, Timestamp{});
  EXPECT_NE(text.find("Name:            web\\x0a    ProxyCommand touch /tmp/x\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Status:          running\\x09now\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Entrypoint:      sh -c a\\x0db\n"), std::string::npos) << text;
  // Seventeen is the line count of the sparse record's listing above; a break let through from the
  // name would make it eighteen.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17) << text;
}

// The name and the ID are treated differently. An unsuitable name has a substitute, the ID, but
// the ID is also the login user and has none, so an unsuitable ID drops the whole block.
TEST(SbxDetails, SshBlockHoldsOnlyWords) {
  struct Case {
    // Held as JSON and not as strings, so that a row can give null.
    json name;
    json id;
    std::string host;  // the alias after "qm-"; empty: the block is left out
  };
  // Blanks around a name are trimmed, while one inside it rejects the name. Letters beyond ASCII
  // are refused as well, as is the invisible U+200B in a name that looks like "web". Characters
  // such as '*', '!', '%' and '#' can have a meaning of their own in an SSH config.
  for (const auto& c : std::vector<Case>{
           {"web", "sbx1", "web"},
           {"  my-app_2.v1 ", "sbx1", "my-app_2.v1"},
           {"web\n    ProxyCommand touch /tmp/x", "sbx1", "sbx1"},
           {"my app", "sbx1", "sbx1"},
           {"caf\u00e9", "sbx1", "sbx1"},
           {"we\u200bb", "sbx1", "sbx1"},
           {"a#b", "sbx1", "sbx1"},
           {"*", "sbx1", "sbx1"},
           {"!web", "sbx1", "sbx1"},
           {"a,b", "sbx1", "sbx1"},
           {"%h", "sbx1", "sbx1"},
           {"\"q\"", "sbx1", "sbx1"},
           {"x=y", "sbx1", "sbx1"},
           {nullptr, "sbx1", "sbx1"},
           {"web", "sbx1\n    ProxyCommand touch /tmp/x", ""},
           {"web", "sbx 1", ""},
           {"web", "%r", ""},
           {"web", nullptr, "web"},  // "User -", as for a record without an ID
       }) {
    json record = {{"name", c.name}, {"sandbox_id", c.id}};
    const auto block = ssh_config_text(record);
    // The notice is compared in full, which also shows that it does not repeat the rejected ID.
    if (c.host.empty()) {
      EXPECT_EQ(block,
                "SSH Config: left out, as the sandbox ID holds characters other than letters, "
                "digits, '.', '_' and '-', which an SSH config would not read as one word\n")
          << record.dump();
      continue;
    }
    const std::string user = c.id.is_string() ? c.id.get<std::string>() : "-";
    EXPECT_EQ(block,
              "SSH Config:\n"
              "Host qm-" +
                  c.host +
                  "\n"
                  "    HostName sandbox.quillmarsh.com\n"
                  "    User " +
                  user +
                  "\n"
                  "    # Set this to the private key whose public key you registered with "
                  "`qm sbx ssh keys add`\n"
                  "    IdentityFile ~/.ssh/id_ed25519_quillmarsh\n"
                  "    IdentitiesOnly yes\n"
                  "    ServerAliveInterval 30\n"
                  "    ServerAliveCountMax 3\n")
        << record.dump();
  }
}

}  // namespace
}  // namespace qm::cli::sbx
