#include "operator/shell/image_route_call.h"

#include <gtest/gtest.h>

#include <utility>

namespace sivo::operator_ {
namespace {

// Only a call of the route counts, so only then are the paths of the output taken for the run's
// written pictures. A call is counted in every form a command makes one: a literal, assigned or
// outside variable address, a substitution inside the address, grouped client flags, a script
// run inline or from a here-document. The route named in a comment, a sentence, a request body, a
// header, an output file or a script that makes no request is no call.
TEST(ImageRouteCall, OnlyAnHttpClientAddressingTheImageRouteCallsIt) {
  const std::pair<const char*, bool> cases[] = {
      // curl, wget, httpie with the route in the address.
      {"curl -s http://127.0.0.1:8080/API/generate/image -d {}", true},
      {"curl api/generate/image", true},
      {"curl -X POST \"http://localhost:8080/api/generate/image?wait=1\" -d '{\"prompt\":\"a cat\"}'", true},
      {"cd /w && wget -qO- http://127.0.0.1:8080/api/generate/image/ | jq .", true},
      {"curl -fsSL -k -O http://127.0.0.1:8080/api/generate/image", true},
      {"curl -sd '{\"prompt\":\"a fox\"}' http://127.0.0.1:8080/api/generate/image", true},
      {"curl --url http://127.0.0.1:8080/api/generate/image --json '{}'", true},
      {"http POST :8080/api/generate/image prompt='a fox'", true},
      {"xh post http://127.0.0.1:8080/generate/image prompt=fox", true},
      {"timeout 60 curl -s http://127.0.0.1:8080/api/generate/image -d @body.json", true},
      // The address in a variable: assigned in the command, or set outside it.
      {"URL=http://127.0.0.1:8080/api/generate/image; curl -s -d '{}' \"$URL\"", true},
      {"export BASE=http://127.0.0.1:8080\ncurl -s -d @req.json \"${BASE}/api/generate/image\"", true},
      {"curl -s -d '{\"prompt\":\"fox\"}' \"$SIVO_URL/api/generate/image\" -o reply.json", true},
      {"curl -s \"${NODE:-http://127.0.0.1:18000}/api/generate/image\" -d '{}'", true},
      {"curl -s \"http://127.0.0.1:$(cat port)/api/generate/image\" -d '{}'", true},
      {"OUT=$(curl -s http://127.0.0.1:8080/api/generate/image -d '{}'); echo \"$OUT\"", true},
      {"bash -c 'curl -s http://127.0.0.1:8080/api/generate/image -d {}'", true},
      // Scripts that make the request.
      {"python3 -c \"import requests; print(requests.post('http://127.0.0.1:8080/api/generate/image', "
       "json={'prompt': 'fox'}).json())\"",
       true},
      {"python3 - <<'EOF'\nimport json, urllib.request\nreq = "
       "urllib.request.Request(f\"{BASE}/api/generate/image\", "
       "data=b'{}')\nprint(urllib.request.urlopen(req).read().decode())\nEOF",
       true},
      {"cat > gen.py <<EOF\nimport requests\nr = requests.post(base + \"/api/generate/image\", "
       "json={})\nprint(r.text)\n"
       "EOF\npython3 gen.py",
       true},
      {"node -e \"fetch('http://127.0.0.1:8080/api/generate/image', {method: 'POST'}).then(r => r.text())"
       ".then(console.log)\"",
       true},
      {"node <<'JS'\nconst r = await fetch(`${process.env.NODE}/api/generate/image`, {method: 'POST'});\nJS",
       true},
      {"bash <<'SH'\ncurl -s http://127.0.0.1:8080/api/generate/image -d '{}'\nSH", true},
      // Named, not called.
      {"curl http://127.0.0.1/api/generate/text", false},
      {"ls /data/out # made earlier through /api/generate/image", false},
      {"echo \"the picture came from http://127.0.0.1:8080/api/generate/image\"", false},
      {"echo http://127.0.0.1:8080/api/generate/image", false},
      {"curl -d '{\"note\":\"/api/generate/image\"}' http://127.0.0.1:8080/api/notes", false},
      {"curl -d /api/generate/image http://127.0.0.1:8080/api/notes", false},
      {"curl -H 'X-Next: /api/generate/image' -o /tmp/generate/image http://127.0.0.1:8080/api/notes", false},
      {"grep -rn '/generate/image' src/", false},
      {"curl http://127.0.0.1:8080/api/notes # then /api/generate/image", false},
      {"URL=http://127.0.0.1:8080/api/generate/image; echo \"$URL\"", false},
      {"python3 -c \"print('/api/generate/image')\"", false},
      {"python3 -c \"import requests  # later: requests.post('/api/generate/image')\nprint(1)\"", false},
      {"cat <<EOF > notes.md\nThe pictures come from curl http://127.0.0.1:8080/api/generate/image\nEOF",
       false},
      {"node -e \"// fetch('/api/generate/image')\nconsole.log(1)\"", false},
  };
  for (const auto& [command, calls] : cases) EXPECT_EQ(calls_image_generation(command), calls) << command;
}

}  // namespace
}  // namespace sivo::operator_
