# The bodies of the driver, hotkey, window, widget, guide and update command families.
ostrelle_library(ostrelle_command_families
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/window_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hotkey_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widget_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/guide_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/family_encoders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_table_families.cpp
  DEPS ostrelle_config ostrelle_logging ostrelle_autostart ostrelle_platform ostrelle_deployment_policy
       ostrelle_driver_install ostrelle_hotkey ostrelle_mute_control ostrelle_guide ostrelle_update
       ostrelle_virtual_mic_control ostrelle_audio ostrelle_widget ostrelle_state ostrelle_commands_dispatch ostrelle_tray_app)
# The dispatcher's name lookup reads the table, which lists these families: a cycle of static
# libraries, which CMake repeats on the link line.
target_link_libraries(ostrelle_command_families PUBLIC ostrelle_commands)
target_link_libraries(ostrelle_commands_dispatch PUBLIC ostrelle_commands)
set_property(TARGET ostrelle_command_families PROPERTY LINK_INTERFACE_MULTIPLICITY 3)
