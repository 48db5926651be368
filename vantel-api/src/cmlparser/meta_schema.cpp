#include "vantel-api/src/cmlparser/meta_schema.hpp"

#include <fmt/format.h>

#include "vantel-api/src/model/schema/validator.hpp"
#include "vantel-api/src/util/log.hpp"

namespace vantel_api::cmlparser {
namespace {

// The rules every unit model file must keep (JSON Schema, applied with the meaning of draft 7).
constexpr std::string_view metaSchemaText = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://vantel.quarn.local/quarn-configuration-model-language-schema",
  "$ref": "#/$defs/conf_unit_type",
  "$defs": {
    "conf_unit_type": {
      "type": "object",
      "properties": {
        "id": {
          "type": "string",
          "pattern": "^[A-Za-z][A-Za-z0-9_]*$"
        },
        "name": {
          "type": "string"
        },
        "version": {
          "type": "string",
          "pattern": "^\\d+\\.\\d+$"
        },
        "state": {
          "type": "string",
          "enum": [
            "alpha",
            "beta",
            "released",
            "deprecated"
          ]
        },
        "function_team": {
          "type": "string"
        },
        "short_description": {
          "type": "string"
        },
        "dependencies": {
          "type": "array",
          "items": {
            "type": "string"
          }
        },
        "backup_restore": {
          "type": "boolean"
        },
        "root_entity": {
          "$ref": "#/$defs/entity_type"
        },
        "data_types": {
          "$ref": "#/$defs/data_types_type"
        },
        "backend": {
          "$ref": "#/$defs/backend_type"
        }
      },
      "additionalProperties": false,
      "required": [
        "id",
        "name",
        "version",
        "state",
        "function_team",
        "short_description",
        "dependencies",
        "root_entity",
        "data_types",
        "backend"
      ]
    },
    "backend_type": {
      "type": "object",
      "properties": {
        "dbus": {
          "type": "object",
          "properties": {
            "bus_name": {
              "type": "string"
            },
            "object": {
              "type": "string"
            }
          },
          "additionalProperties": false,
          "required": [
            "bus_name",
            "object"
          ]
        }
      },
      "additionalProperties": false,
      "required": [
        "dbus"
      ]
    },
    "entity_type": {
      "type": "object",
      "properties": {
        "dynamic_support": {
          "type": "boolean"
        },
        "short_description": {
          "type": "string"
        },
        "collection": {
          "type": "string",
          "enum": [
            "singleton",
            "map"
          ]
        },
        "key_property": {
          "type": "string"
        },
        "notification": {
          "type": "boolean"
        },
        "global": {
          "type": "boolean"
        },
        "deprecated": {
          "type": "boolean"
        },
        "operations": {
          "$ref": "#/$defs/entity_operations_type"
        },
        "properties": {
          "type": "object",
          "patternProperties": {
            "^[A-Za-z][A-Za-z0-9_]*$": {
              "$ref": "#/$defs/property_type"
            }
          },
          "additionalProperties": false
        },
        "actions": {
          "type": "object",
          "patternProperties": {
            "^[A-Za-z][A-Za-z0-9_]*$": {
              "$ref": "#/$defs/action_type"
            }
          },
          "additionalProperties": false
        },
        "entities": {
          "type": "object",
          "patternProperties": {
            "^[A-Za-z][A-Za-z0-9_]*$": {
              "$ref": "#/$defs/entity_type"
            }
          },
          "additionalProperties": false
        }
      },
      "additionalProperties": false,
      "required": [
        "short_description",
        "operations"
      ]
    },
    "property_type": {
      "type": "object",
      "properties": {
        "dynamic_support": {
          "type": "boolean"
        },
        "dynamic_range_constraints": {
          "type": "boolean"
        },
        "dynamic_value_constraints": {
          "type": "boolean"
        },
        "short_description": {
          "type": "string"
        },
        "data_type": {
          "type": "string",
          "not": {
            "enum": [
              "object",
              "array",
              "null"
            ]
          }
        },
        "nullable": {
          "type": "boolean"
        },
        "collection": {
          "type": "string",
          "enum": [
            "singleton",
            "map",
            "list"
          ]
        },
        "backup": {
          "type": "boolean"
        },
        "notification": {
          "type": "boolean"
        },
        "ref_value_loc": {
          "type": "string"
        },
        "global": {
          "type": "boolean"
        },
        "deprecated": {
          "type": "boolean"
        },
        "operations": {
          "$ref": "#/$defs/property_operations_type"
        }
      },
      "additionalProperties": false,
      "required": [
        "short_description",
        "data_type",
        "operations"
      ]
    },
    "action_type": {
      "type": "object",
      "properties": {
        "short_description": {
          "type": "string"
        },
        "request_data_type": {
          "type": [
            "string",
            "null"
          ],
          "not": {
            "enum": [
              "object",
              "array",
              "null"
            ]
          }
        },
        "response_data_type": {
          "type": [
            "string",
            "null"
          ],
          "not": {
            "enum": [
              "object",
              "array",
              "null"
            ]
          }
        },
        "deprecated": {
          "type": "boolean"
        },
        "operations": {
          "$ref": "#/$defs/action_operations_type"
        }
      },
      "additionalProperties": false,
      "required": [
        "short_description",
        "operations"
      ]
    },
    "user_role_type": {
      "type": "array",
      "items": {
        "type": "string",
        "enum": [
          "viewer",
          "operator",
          "admin"
        ]
      }
    },
    "property_operation_type": {
      "type": "object",
      "properties": {
        "roles": {
          "$ref": "#/$defs/user_role_type"
        }
      },
      "additionalProperties": false,
      "required": [
        "roles"
      ]
    },
    "property_operations_type": {
      "type": "object",
      "properties": {
        "get": {
          "$ref": "#/$defs/property_operation_type"
        },
        "set": {
          "$ref": "#/$defs/property_operation_type"
        },
        "add": {
          "$ref": "#/$defs/property_operation_type"
        },
        "remove": {
          "$ref": "#/$defs/property_operation_type"
        }
      },
      "additionalProperties": false
    },
    "entity_set_operation_type": {
      "type": "object",
      "properties": {
        "fields": {
          "type": "object",
          "properties": {
            "optional": {
              "type": "array",
              "items": {
                "type": "string"
              }
            }
          },
          "additionalProperties": false,
          "required": [
            "optional"
          ]
        }
      },
      "additionalProperties": false
    },
    "entity_add_operation_type": {
      "type": "object",
      "properties": {
        "roles": {
          "$ref": "#/$defs/user_role_type"
        },
        "fields": {
          "type": "object",
          "properties": {
            "optional": {
              "type": "array",
              "items": {
                "type": "string"
              }
            },
            "required": {
              "type": "array",
              "items": {
                "type": "string"
              }
            }
          },
          "additionalProperties": false,
          "required": [
            "optional",
            "required"
          ]
        }
      },
      "additionalProperties": false,
      "required": [
        "roles"
      ]
    },
    "entity_remove_operation_type": {
      "type": "object",
      "properties": {
        "roles": {
          "$ref": "#/$defs/user_role_type"
        }
      },
      "additionalProperties": false,
      "required": [
        "roles"
      ]
    },
    "entity_operations_type": {
      "type": "object",
      "properties": {
        "set": {
          "$ref": "#/$defs/entity_set_operation_type"
        },
        "add": {
          "$ref": "#/$defs/entity_add_operation_type"
        },
        "remove": {
          "$ref": "#/$defs/entity_remove_operation_type"
        }
      },
      "additionalProperties": false
    },
    "trigger_operation_type": {
      "type": "object",
      "properties": {
        "roles": {
          "$ref": "#/$defs/user_role_type"
        }
      },
      "additionalProperties": false,
      "required": [
        "roles"
      ]
    },
    "action_operations_type": {
      "type": "object",
      "properties": {
        "trigger": {
          "$ref": "#/$defs/trigger_operation_type"
        }
      },
      "additionalProperties": false,
      "required": [
        "trigger"
      ]
    },
    "data_types_type": {
      "type": "object",
      "patternProperties": {
        "(?!^string$)(?!^integer$)(?!^number$)(?!^boolean$)(?!^object$)(?!^array$)(?!^null$)^[A-Za-z][A-Za-z0-9_]*$": {
          "anyOf": [
            {
              "$ref": "#/$defs/string_data_type"
            },
            {
              "$ref": "#/$defs/integer_data_type"
            },
            {
              "$ref": "#/$defs/number_data_type"
            },
            {
              "$ref": "#/$defs/boolean_data_type"
            },
            {
              "$ref": "#/$defs/array_data_type"
            },
            {
              "$ref": "#/$defs/string_enum_data_type"
            },
            {
              "$ref": "#/$defs/integer_enum_data_type"
            },
            {
              "$ref": "#/$defs/complex_data_type"
            }
          ]
        }
      },
      "additionalProperties": false
    },
    "string_data_type": {
      "type": "object",
      "properties": {
        "type": {
          "type": "string",
          "enum": [
            "string"
          ]
        },
        "description": {
          "type": "string"
        },
        "minLength": {
          "type": "integer",
          "minimum": 0,
          "maximum": 1000000
        },
        "maxLength": {
          "type": "integer",
          "minimum": 1,
          "maximum": 1000000
        },
        "format": {
          "type": "string",
          "enum": [
            "date-time",
            "time",
            "date"
          ]
        },
        "pattern": {
          "type": "string"
        }
      },
      "additionalProperties": false,
      "required": [
        "type"
      ]
    },
    "integer_data_type": {
      "type": "object",
      "properties": {
        "type": {
          "type": "string",
          "enum": [
            "integer"
          ]
        },
        "description": {
          "type": "string"
        },
        "minimum": {
          "type": "integer"
        },
        "maximum": {
          "type": "integer"
        }
      },
      "additionalProperties": false,
      "required": [
        "type"
      ]
    },
    "number_data_type": {
      "type": "object",
      "properties": {
        "type": {
          "type": "string",
          "enum": [
            "number"
          ]
        },
        "description": {
          "type": "string"
        },
        "minimum": {
          "type": "number"
        },
        "maximum": {
          "type": "number"
        }
      },
      "additionalProperties": false,
      "required": [
        "type"
      ]
    },
    "boolean_data_type": {
      "type": "object",
      "properties": {
        "type": {
          "type": "string",
          "enum": [
            "boolean"
          ]
        },
        "description": {
          "type": "string"
        }
      },
      "additionalProperties": false,
      "required": [
        "type"
      ]
    },
    "array_data_type": {
      "type": "object",
      "properties": {
        "type": {
          "type": "string",
          "enum": [
            "array"
          ]
        },
        "description": {
          "type": "string"
        },
        "items": {
          "type": "object",
          "properties": {
            "type": {
              "type": "string",
              "not": {
                "enum": [
                  "object",
                  "array",
                  "null"
                ]
              }
            },
            "nullable": {
              "type": "boolean"
            }
          },
          "additionalProperties": false,
          "required": [
            "type"
          ]
        },
        "minItems": {
          "type": "integer"
        },
        "maxItems": {
          "type": "integer"
        }
      },
      "additionalProperties": false,
      "required": [
        "type",
        "items"
      ]
    },
    "string_enum_data_type": {
      "type": "object",
      "properties": {
        "type": {
          "type": "string",
          "enum": [
            "string"
          ]
        },
        "description": {
          "type": "string"
        },
        "enum": {
          "type": "array",
          "items": {
            "type": "string"
          }
        }
      },
      "additionalProperties": false,
      "required": [
        "enum",
        "type"
      ]
    },
    "integer_enum_data_type": {
      "type": "object",
      "properties": {
        "type": {
          "type": "string",
          "enum": [
            "integer"
          ]
        },
        "description": {
          "type": "string"
        },
        "enum": {
          "type": "array",
          "items": {
            "type": "integer"
          }
        }
      },
      "additionalProperties": false,
      "required": [
        "enum",
        "type"
      ]
    },
    "complex_data_type": {
      "type": "object",
      "properties": {
        "type": {
          "type": "string",
          "enum": [
            "object"
          ]
        },
        "description": {
          "type": "string"
        },
        "properties": {
          "type": "object",
          "patternProperties": {
            "^[A-Za-z][A-Za-z0-9_]*$": {
              "type": "object",
              "properties": {
                "type": {
                  "type": "string",
                  "not": {
                    "enum": [
                      "object",
                      "array",
                      "null"
                    ]
                  }
                },
                "nullable": {
                  "type": "boolean"
                },
                "description": {
                  "type": "string"
                }
              },
              "additionalProperties": false,
              "required": [
                "type"
              ]
            }
          },
          "additionalProperties": false
        }
      },
      "additionalProperties": false,
      "required": [
        "type",
        "properties"
      ]
    }
  }
}
)json";

constexpr std::string_view logTarget = "vantel_api::cmlparser";

const base::Result<model::schema::Validator>& metaValidator() {
  // Compiled once: the schema is a constant, so every file sees the same validator.
  static const base::Result<model::schema::Validator> validator = []() -> base::Result<model::schema::Validator> {
    nlohmann::json schema;
    try {
      schema = nlohmann::json::parse(metaSchemaText);
    } catch (const std::exception& e) {
      return base::fail(e.what());
    }
    auto v = model::schema::Validator::compile(std::move(schema));
    if (!v) return base::fail(base::Error("The schema is not valid", v.error()));
    return v;
  }();
  return validator;
}

}  // namespace

std::string_view meta_schema_text() noexcept { return metaSchemaText; }

base::Result<void> validate_unit_document(const nlohmann::json& document) {
  const auto& validator = metaValidator();
  if (!validator) return base::fail(validator.error());
  const auto errors = validator->validate(document, model::schema::ErrorMode::all);
  for (const auto& e : errors) {
    util::log_warn(logTarget, fmt::format("Validation error: {}", e.message));
    util::log_warn(logTarget, fmt::format("Instance path: {}", e.instance_path));
  }
  if (!errors.empty()) return base::fail("Failed to validate CU model");
  return {};
}

}  // namespace vantel_api::cmlparser
