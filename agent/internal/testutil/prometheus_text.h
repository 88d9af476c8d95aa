// Test-only: a metrics file in the Prometheus text format, read by the
// parser of the Prometheus Python client (python3-prometheus-client), so
// that a writer is checked against the format and not against itself.
#pragma once

#include <map>
#include <string>

namespace agent::testutil {

struct PrometheusText {
  // Empty when the parser took the whole text; else why not.
  std::string error;
  // The type of every family, by the family's name as the parser gives it
  // (a counter's without "_total").
  std::map<std::string, std::string> types;
  // The help text of every family.
  std::map<std::string, std::string> help;
  // Every sample's value, keyed by its name and labels sorted by name:
  // `vandrel_device_up{device="10.0.0.1"}`.
  std::map<std::string, double> samples;

  // The sample's value; NaN (equal to nothing) when there is none.
  double Value(const std::string& key) const;
};

PrometheusText ParsePrometheusFile(const std::string& path);

}  // namespace agent::testutil
