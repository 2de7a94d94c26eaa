// Predefined settings sets and saved settings files.
//
// A revireraz can be created with a predefined set instead of a settings
// text: "default" (the table defaults) or "empty" (a pool that holds no
// data and needs little memory); "server" names the predefined server
// configuration. Names match without regard to ASCII case. Settings are
// never written back as text, so a saved settings file holds only its
// comment header and a saved server configuration is empty.
#pragma once

#include <cstdint>

struct bp_settings_t;
struct error_stack;
struct rope;

// Appends the comment header of a saved settings file for the set name
// with its summary line.
void bp_save_write_header(rope* out, const char* summary, const char* name);
// Applies the named set to settings, writing the file header into out.
// Unknown names fail with code -1.
[[nodiscard]] error_stack* bp_save_predefined(const char* name, rope* out, bp_settings_t* settings);
// Applies the named set to settings.
[[nodiscard]] error_stack* bp_settings_apply_predefined(bp_settings_t* settings, const char* name);
// The text of a saved file for the set into the empty rope.
[[nodiscard]] error_stack* bp_save_predefined_to_rope(const char* name, uint32_t flag, rope* out);
// The current directory (with '/') and "revireraz_config.txt" for "server",
// else "revireraz_settings.txt", into the empty rope.
void bp_save_default_file_name(const char* name, rope* out);
// Help texts listing the sets; new ropes (rope_destroy).
rope* bp_save_predefined_help();
rope* bp_save_predefined_help_all();
// The running server's configuration is not written as text: succeeds and
// adds nothing.
[[nodiscard]] error_stack* bp_save_predefined_config_text(const char* name, uint32_t flag, const void* configuration,
                                                          rope* out);
