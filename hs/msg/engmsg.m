; Message group 2: one message a line, "#" then its number and its text; "!" continues it.
; Numbers ascend: a message numbered lower than the one before it cuts off the higher ones.
#8 %3zA data connection was accepted from %s.
#29 %2zA packet arrived out of order on the connection; the message starts again with the next one.
#37 %1zThe wait on the connection was interrupted.
#47 %1zThe socket interface could not be started.
#50 %1zNo host name was given and the local host name is not known.
#73 %1zThe socket interface cannot be started for the connection.
#74 %1zNo connection to the server could be made at node %s.
#75 %1zThe request connection of the library failed.
#77 %2z%s
#78 %3z%s
#79 %1zThe server has disconnected.
#80 %1zIndex %s could not be created when the asynchronous operation closed: %s
#81 %1zA write to the member failed; %L rows were written.
#82 %1zThe data connection to the server cannot be made.
#83 %1zThe server node name is missing.
#84 %1zThe name server cannot be reached at node %s.
#85 %1zThe path of the domain was not found at the name server.
#86 %1zError communicating with the name server.
#91 %1zThe server rejected the login of user %s.
#95 %2zThe protocol of the server (version %s) does not match the protocol of the client (version %s).
#97 %1zError on the data connection to the server.
#99 %1zThe new password is the same as the old password.
#100 %1zThe server failed to change the password.
#101 %3zThe password was changed.
#102 %1zThe password has expired and no new password was given.
#105 %1zThe password was not changed.
#106 %1zThe expired password was not changed.
#107 %1zThe server has no write access to its password store.
#108 %1zThe server refused the login of user %s: it runs as many data servers as it allows.
#109 %1zThe server refused the login of user %s: the user runs as many data servers as the server allows one user.
#110 %3zUser %s has been disconnected from the server at %s.
#115 %3zIndex %*s was repaired.
#116 %1zIndex %*s could not be repaired.
#117 %1zThe disk ran out of space while index %*s was being repaired.
#118 %3zThe repair of member %*s is complete.
#119 %3zMember %*s is not damaged.
#120 %2zMember %*s has %d damaged indexes.
#121 %1zThe repair of member %*s was not completed.
#122 %3zThe repair of member %*s has started.
#123 %1zThe host %s cannot be found.
#124 %1zThe service %s is not known.
#125 %1zACL permission options need ACLRES.
#126 %1zConcatenated domains are not supported.
#127 %3zprocess
#128 %3zServer-side WHERE evaluation is switched off by the VORNWHERE setting: the rows are filtered here.
#130 %1zThe rows from the server could not be decompressed.
#131 %1zThe last row to read lies before the first row for member %Y.
#132 %1zThe connection to the operator console of the server cannot be made.
#133 %2zUnique index %s of member %s refused %L rows with duplicate values.
#134 %1zThe name %s cannot name a member: it holds "/", a NUL or "..".
#135 %1zThe operator port of the server cannot be reached.
#136 %1zError communicating with the operator port of the server.
#139 %1zA member of the cluster is in use: %*s
#140 %3zCluster %*s was created with at most %d member slots.
#141 %3zA member was added to cluster %*s.
#142 %3zThe last change of cluster %*s was undone.
#143 %3zA member was deleted from cluster %*s.
#144 %3zCluster %*s was created.
#145 %3zGrid cluster %*s was created.
#146 %3zGrid cluster %*s was created on the listed servers.
#147 %3zThe last change of grid cluster %*s was undone.
#148 %3zA member was deleted from grid cluster %*s.
#149 %1zA Hadoop domain cannot be assigned with LOCKING=YES.
#210 %1zThe wait on the connection failed.
#212 %2zLibref %8b is not supported by its engine and has been deassigned.
#226 %1zThe directory %s already exists on the server.
#227 %3zCompression decreased the size of member %s.%s by %.2F percent.
#228 %2zThe server does not support compression at its protocol level; the member is not compressed.
#229 %1zThe server does not support catalogs.
#232 %3zDisk compression on this server is experimental.
#278 %1zThe name server is of a lower level than the client.
#280 %3zLibref %8b was successfully assigned as follows: %NEngine: %8b%NPhysical Name: %*s
#281 %3zThe SQL connection uses the physical name %*s.
#286 %3zNot all columns of the table are accessible.
#289 %3zA parallel sequential read is performed.
#291 %1zThe new password does not meet the password rules.
#293 %3zA member of cluster %*s was replaced.
#294 %3zUser %s (ACL group %s) is connected to the %s server of version %s at %s.
#300 %1zconflicting use
