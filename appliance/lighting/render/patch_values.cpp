#include "lighting/render/patch_values.hpp"

namespace lumivar::lighting {

namespace {

void setLevels(renderView& view, const std::vector<fixtureLevel>& levels) {
    for (const auto& l : levels) {
        if (l.fixture >= view.fixtures.size()) continue;
        auto& values = view.fixtures[l.fixture].Values;
        if (l.channel < values.size()) values[l.channel] = l.level;
    }
}

}  // namespace

std::shared_ptr<const preparedPatch> patchPreparedValues(std::shared_ptr<const preparedPatch> from,
                                                         const std::vector<fixtureLevel>& levels,
                                                         std::optional<double> master) {
    if (from.use_count() == 1) {
        // Nobody else can see it: every prepared form is made non-const by
        // preparePatch. Levels feed nothing else that preparing works out
        // (shapes, overlaps and parks depend on profiles, addresses and the
        // number of values only); the master feeds the scales, so it is
        // prepared again from the moved view.
        auto* owned = const_cast<preparedPatch*>(from.get());
        setLevels(owned->view, levels);
        if (!master) return from;
        renderView view = std::move(owned->view);
        from.reset();
        view.master = *master;
        return preparePatch(std::move(view));
    }
    renderView view = from->view;
    setLevels(view, levels);
    if (master) view.master = *master;
    return preparePatch(std::move(view));
}

}  // namespace lumivar::lighting
