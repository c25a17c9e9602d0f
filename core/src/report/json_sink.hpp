// Writing a JSON value piece by piece, straight to text or into a tree.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix {

struct Model;

// Receives one JSON value piece by piece, in the order its compact text would be written:
// objects' members in ascending byte order of their names, the order in which a JSON value
// holds them. A result can so be handed on without being built whole as a tree first.
class JsonSink {
  public:
    virtual ~JsonSink() = default;
    virtual void null() = 0;
    virtual void boolean(bool value) = 0;
    virtual void number(std::uint64_t value) = 0;
    virtual void string(std::string_view value) = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void begin_object() = 0;
    // The name of the member whose value comes next.
    virtual void key(std::string_view name) = 0;
    virtual void end_object() = 0;
    // Where a model's value comes next: a sink that already holds that value may put it in
    // place itself and return true; otherwise the model is written out piece by piece.
    virtual bool place_model(const Model& /*model*/) { return false; }
};

// Puts the pieces together into one JSON value.
class JsonTree final : public JsonSink {
  public:
    void null() override { place(nullptr); }
    void boolean(bool value) override { place(value); }
    void number(std::uint64_t value) override { place(value); }
    void string(std::string_view value) override { place(std::string(value)); }
    void begin_array() override { open_.push_back({nlohmann::json::array(), {}}); }
    void end_array() override { close(); }
    void begin_object() override { open_.push_back({nlohmann::json::object(), {}}); }
    void key(std::string_view name) override { open_.back().key = name; }
    void end_object() override { close(); }

    nlohmann::json take() { return std::move(root_); }

  private:
    void place(nlohmann::json value);
    void close();

    // An array or object still being filled, with the name its next member goes under.
    struct Open {
        nlohmann::json value;
        std::string key;
    };
    std::vector<Open> open_;
    nlohmann::json root_;
};

}  // namespace tarvix
