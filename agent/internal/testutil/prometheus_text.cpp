/*
 * Checks a metrics file by handing it to a Python script and turning the script's line output into
 * maps. The script and its two output files live in a temporary folder that lasts for the one
 * call. Output goes to a file rather than a pipe, so it is read back in one piece after the wait.
 */
#include "agent/internal/testutil/prometheus_text.h"

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "agent/internal/testutil/process.h"
#include "agent/internal/testutil/temp_dir.h"

namespace agent::testutil {

namespace {

// One line per family ("F <name> <type> <help>") and per sample
// ("S <key> <value>"); a parse failure is "E <message>" and status 1.
constexpr const char* kScript = R"(
import json, sys
from prometheus_client.parser import text_string_to_metric_families
try:
    text = open(sys.argv[1], encoding="utf-8").read()
    for f in text_string_to_metric_families(text):
        print("F", f.name, f.type, json.dumps(f.documentation))
        for s in f.samples:
            labels = ",".join('%s=%s' % (k, json.dumps(v)) for k, v in sorted(s.labels.items()))
            key = s.name + ("{" + labels + "}" if labels else "")
            print("S", key, repr(float(s.value)))
except Exception as e:
    print("E", repr(e))
    sys.exit(1)
)";

}  // namespace

double PrometheusText::Value(const std::string& key) const {
  const auto it = samples.find(key);
  // A sample whose own value is NaN looks the same here as a missing one.
  return it == samples.end() ? std::nan("") : it->second;
}

PrometheusText ParsePrometheusFile(const std::string& path) {
  PrometheusText out;
  TempDir dir;
  const std::string script = dir.Write("parse.py", kScript);
  const std::string result = dir.File("out");
  // Debian's interpreter, where the package puts the client.
  Process p({"/usr/bin/python3", script, path}, result, dir.File("err"));
  const auto status = p.Wait(std::chrono::milliseconds(60000));
  const std::string text = ReadFile(result);
  // The script prints its exception to standard output, so both outputs go into the error; the
  // maps stay empty.
  if (!ExitedWith(status, 0)) {
    out.error = DescribeStatus(status) + ": " + text + ReadFile(dir.File("err"));
    return out;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string tag, name, rest;
    fields >> tag >> name;
    std::getline(fields >> std::ws, rest);
    if (tag == "F") {
      // For `F up gauge "Is it up"` the type is gauge and the help is the remainder, still with
      // the quotes and escapes of json.dumps, which keep a multi-line help on one line.
      const std::size_t space = rest.find(' ');
      out.types[name] = rest.substr(0, space);
      out.help[name] = space == std::string::npos ? "" : rest.substr(space + 1);
    } else if (tag == "S") {
      out.samples[name] = std::strtod(rest.c_str(), nullptr);
    }
  }
  return out;
}

}  // namespace agent::testutil
