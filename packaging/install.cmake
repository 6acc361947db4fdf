# SPDX-License-Identifier: MIT
# What `cmake --install` puts where; the Debian package (debian/) installs the same files.
include(GNUInstallDirs)
install(TARGETS volser RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page carries the project's version in its footer, written in by the build
# (build/volser.1). It and the changelog go in compressed, as Debian policy asks; -n leaves out
# the timestamp, so that two builds of one version give the same files.
set(VOLSER_MAN_SOURCE ${CMAKE_BINARY_DIR}/volser.1)
set(VOLSER_MAN_PAGE ${CMAKE_BINARY_DIR}/volser.1.gz)
set(VOLSER_CHANGELOG ${CMAKE_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${VOLSER_MAN_SOURCE} ${VOLSER_MAN_PAGE} ${VOLSER_CHANGELOG}
  COMMAND sh -c "sed \"$0\" \"$1\" > \"$2\"" "2s/ \"volser\" / \"volser ${PROJECT_VERSION}\" /"
          ${CMAKE_SOURCE_DIR}/volser.1 ${VOLSER_MAN_SOURCE}
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\" && gzip -9n -c \"$2\" > \"$3\"" ${VOLSER_MAN_SOURCE} ${VOLSER_MAN_PAGE}
          ${CMAKE_SOURCE_DIR}/debian/changelog ${VOLSER_CHANGELOG}
  DEPENDS ${CMAKE_SOURCE_DIR}/volser.1 ${CMAKE_SOURCE_DIR}/debian/changelog
  VERBATIM)
add_custom_target(volser_documents ALL DEPENDS ${VOLSER_MAN_PAGE} ${VOLSER_CHANGELOG})
install(FILES ${VOLSER_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${VOLSER_CHANGELOG} debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Where bash-completion loads a command's completion from when it is first completed.
install(FILES packaging/volser.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME volser)
if(VOLSER_CAN_TARGET_I386)
  # For copying to a DOS disk; nothing on Linux runs it.
  install(FILES ${VOLSER_COM} DESTINATION ${CMAKE_INSTALL_DATADIR}/volser)
endif()
