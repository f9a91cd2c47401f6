-- The demo app's database for the local stack.
CREATE TABLE IF NOT EXISTS users (
  id INT AUTO_INCREMENT PRIMARY KEY,
  email VARCHAR(190) NOT NULL UNIQUE,
  name VARCHAR(100) NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS tasks (
  id INT AUTO_INCREMENT PRIMARY KEY,
  user_id INT NOT NULL,
  title VARCHAR(200) NOT NULL,
  done TINYINT(1) NOT NULL DEFAULT 0,
  due_date DATETIME NULL,
  price DECIMAL(10,2) NULL,
  CONSTRAINT fk_tasks_user FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
);
INSERT IGNORE INTO users (id, email, name) VALUES
  (1, 'alice@example.com', 'Alice'),
  (2, 'bob@example.com', 'Bob');
INSERT IGNORE INTO tasks (id, user_id, title, done, due_date, price) VALUES
  (1, 1, 'Relire le contrat', 0, DATE_ADD(CURDATE(), INTERVAL 10 HOUR), 12.50),
  (2, 1, 'Appeler le fournisseur', 0, DATE_ADD(CURDATE(), INTERVAL 15 HOUR), NULL),
  (3, 2, 'Préparer la démo', 1, NULL, 99.99);
