// Feeds arbitrary UTF-8 text to the model and manifest readers; whatever reads is also written
// in its JSON form, and each column type of a model is parsed.
#include <cstdint>
#include <string_view>

#include "column_type.hpp"
#include "model_json.hpp"
#include "model_reader.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The loader rejects other bytes before any reader sees them.
    if (!tarvix::is_valid_utf8(text)) return 0;

    if (auto manifest = tarvix::read_manifest(text)) {
        (void)tarvix::to_json(manifest->project).dump();
        for (const auto& [name, connection] : manifest->connections) {
            (void)tarvix::to_json(connection).dump();
        }
    }
    if (auto model = tarvix::read_model(text)) {
        (void)tarvix::to_json(*model).dump();
        for (const tarvix::Column& column : model->columns) {
            (void)tarvix::parse_column_type(column.type);
        }
    }
    return 0;
}
