#pragma once
// The catalogue of host metrics published by the local API.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vigil {

struct MetricDescription {
  std::string Name;
  std::string NameCHN;
  std::string Annotation;
};

// Category name to its descriptions; categories without a list map to nullopt.
using MetricCatalogue = std::map<std::string, std::optional<std::vector<MetricDescription>>>;

const MetricCatalogue& MetricOverview();

// Descriptions used by the process collector outside the catalogue.
const MetricDescription& ProcessCountPercentMetric();
const MetricDescription& ProcessCountMetric();

}  // namespace vigil
