#include "lighting/render/patch_values.hpp"

namespace lumivar::lighting {

std::shared_ptr<const preparedPatch> patchPreparedValues(const preparedPatch& from,
                                                         const std::vector<fixtureLevel>& levels,
                                                         std::optional<double> master) {
    renderView view = from.view;
    for (const auto& l : levels) {
        if (l.fixture >= view.fixtures.size()) continue;
        auto& values = view.fixtures[l.fixture].Values;
        if (l.channel < values.size()) values[l.channel] = l.level;
    }
    if (master) view.master = *master;
    return preparePatch(std::move(view));
}

}  // namespace lumivar::lighting
