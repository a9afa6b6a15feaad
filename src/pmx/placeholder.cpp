// Empty until the first source file of this library lands.
