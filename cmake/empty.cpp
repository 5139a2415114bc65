// Keeps the static archive non-empty while a build has no other objects.
