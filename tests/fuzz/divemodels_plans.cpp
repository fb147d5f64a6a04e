// The plans and mixture readers of the ZAR dive computer models: byte 0 picks the model (0 Vk8,
// 1 Vk2e, 2 Vk5e, 3 Vk7m, 4 Zantro; the value modulo 5), bytes 1 and 2 the count of device
// answers that follow (DiveFedFuzz.h), the rest is a plans document. The plan and the mixture
// list the device answers are loaded and saved back; the document is saved as a plan and its
// "Gases" (or the whole document) as a mixture list.
#include "tests/fuzz/DiveModelsFed.h"

using namespace DiveFedFuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::array models = {fed<Vk8Device>(), fed<Vk2eDevice>(), fed<Vk5eDevice>(),
                                      fed<Vk7mDevice>(), fed<Zantro>()};
    Input input;
    DiveModelBase* model = pick(models, data, size, input);
    if (!model)
        return 0;
    boost::property_tree::ptree plans;
    guarded([&] { model->loadPlans(plans); });
    guarded([&] { model->savePlans(plans); });
    boost::property_tree::ptree list;
    guarded([&] { model->loadMixtures(list); });
    guarded([&] { model->saveMixtures(list); });
    boost::property_tree::ptree document;
    if (readDocument(input.document, document)) {
        guarded([&] { model->savePlans(document); });
        guarded([&] { model->saveMixtures(document.get_child("tml.Plans.Plan.Diving.Gases", document)); });
    }
    return 0;
}
