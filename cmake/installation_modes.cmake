# Run by cmake --install after every component: the installation's folders
# get their modes whatever the umask, since the console, possibly run as
# root, starts the programs of bin/ and refuses an installation that other
# users could change. Program folders are ours and always set; data folders
# are made when missing and otherwise left as they are (a site may have
# given them to a group of operators).
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
foreach(folder "" bin lib lib/images)
  if(IS_DIRECTORY "${root}/${folder}")
    file(CHMOD "${root}/${folder}" DIRECTORY_PERMISSIONS
         OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
foreach(folder etc lock log db)
  if(NOT EXISTS "${root}/${folder}")
    file(MAKE_DIRECTORY "${root}/${folder}")
    file(CHMOD "${root}/${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
  endif()
endforeach()
