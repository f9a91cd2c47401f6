// A tenant database for the scan tests and the schema.yaml its scan gives: owners, soft
// delete with a cascade, a composite key, tables without user_id, a column and a table whose
// names are no plain identifiers (the table's a path leading out of the app's directory): both
// are kept, the table gets no query file and no routes.
#pragma once

namespace trevik::testing {

// Foreign keys fix the order: users comes before projects, and projects before tasks. Some columns
// are there for the contrast they give in kSchemaYAML. The deleted_at of notes is a DATE, and
// notes has no soft_delete there, unlike projects and tasks with their DATETIME. Only projects,
// which the soft-deleted tasks refers to, has cascade. The key of tags is declared as (b, a) but
// expected as a, b, and tables and columns are expected in alphabetical order. Both texts change
// together: a new column here needs its entry below, at its sorted place.
inline constexpr char kTables[] = R"sql(
CREATE TABLE users (id INT AUTO_INCREMENT PRIMARY KEY, email VARCHAR(100) NOT NULL UNIQUE);
CREATE TABLE projects (
  id INT AUTO_INCREMENT PRIMARY KEY,
  user_id INT NOT NULL,
  name VARCHAR(50) NOT NULL,
  deleted_at DATETIME NULL,
  FOREIGN KEY (user_id) REFERENCES users (id)
);
CREATE TABLE tasks (
  id INT AUTO_INCREMENT PRIMARY KEY,
  project_id INT NOT NULL,
  user_id INT NOT NULL,
  title VARCHAR(200) NOT NULL,
  position INT NOT NULL DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  deleted_at DATETIME NULL,
  FOREIGN KEY (project_id) REFERENCES projects (id),
  FOREIGN KEY (user_id) REFERENCES users (id)
);
CREATE TABLE tags (a INT, b VARCHAR(5), label CHAR(3), PRIMARY KEY (b, a));
CREATE TABLE notes (id INT PRIMARY KEY, `body text` TEXT, user_id INT, deleted_at DATE);
CREATE TABLE `../../other/app` (id INT PRIMARY KEY, user_id INT);
)sql";

// The schema.yaml of an app named scanapp over kTables.
inline constexpr char kSchemaYAML[] = R"yaml(app: scanapp
tables:
    "../../other/app":
        columns:
            id:
                primary: true
                required: true
                type: int
            user_id:
                default: "NULL"
                filter: owner
                type: int
        crud:
            - list
            - show
            - create
            - update
            - delete
    notes:
        columns:
            body text:
                default: "NULL"
                length: 65535
                type: text
            deleted_at:
                default: "NULL"
                type: date
            id:
                primary: true
                required: true
                type: int
            user_id:
                default: "NULL"
                filter: owner
                type: int
        crud:
            - list
            - show
            - create
            - update
            - delete
    projects:
        cascade: true
        columns:
            deleted_at:
                default: "NULL"
                type: datetime
            id:
                auto: true
                primary: true
                required: true
                type: int
            name:
                length: 50
                required: true
                type: string
            user_id:
                filter: owner
                foreign: users.id
                required: true
                type: int
        crud:
            - list
            - show
            - create
            - update
            - delete
        soft_delete: true
    tags:
        columns:
            a:
                primary: true
                required: true
                type: int
            b:
                length: 5
                primary: true
                required: true
                type: string
            label:
                default: "NULL"
                length: 3
                type: string
        crud: []
        primary:
            - a
            - b
    tasks:
        columns:
            created_at:
                default: current_timestamp()
                type: datetime
            deleted_at:
                default: "NULL"
                type: datetime
            id:
                auto: true
                primary: true
                required: true
                type: int
            position:
                default: "0"
                required: true
                type: int
            project_id:
                foreign: projects.id
                required: true
                type: int
            title:
                length: 200
                required: true
                type: string
            user_id:
                filter: owner
                foreign: users.id
                required: true
                type: int
        crud:
            - list
            - show
            - create
            - update
            - delete
        soft_delete: true
    users:
        columns:
            email:
                length: 100
                required: true
                type: string
                unique: true
            id:
                auto: true
                primary: true
                required: true
                type: int
        crud: []
)yaml";

}  // namespace trevik::testing
