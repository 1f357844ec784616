# The bodies of the driver, hotkey, window, widget, guide and update command families.
ostrelle_library(ostrelle_command_families
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/window_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/driver_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hotkey_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/widget_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/guide_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/update_commands.cpp
  DEPS ostrelle_config ostrelle_logging ostrelle_autostart ostrelle_platform ostrelle_deployment_policy
       ostrelle_driver_install ostrelle_hotkey ostrelle_mute_control ostrelle_guide ostrelle_update
       ostrelle_virtual_mic_control ostrelle_audio ostrelle_widget ostrelle_app_core ostrelle_commands_dispatch)
