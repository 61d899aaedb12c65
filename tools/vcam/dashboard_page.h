// The dashboard's page, its script and its style sheet, built into the program.
#pragma once

#include <vector>

namespace vcam {

struct DashboardAsset {
    const char* Path;  // "/index.html", "/dashboard.js", "/dashboard.css"
    const char* Type;  // its Content-Type
    const char* Text;
};
const std::vector<DashboardAsset>& DashboardAssets();

}  // namespace vcam
